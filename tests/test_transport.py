"""Point-kernel transport: kernels, entry points, argument conventions, CalcResult."""

import math
import re

import pytest

import corvex_core as cx

FOUR_PI = 12.566370614359172
WATER = cx.Material({"H2O": 1.0}, 1.0)
LEAD = cx.Material({"Pb": 1.0}, 11.35)
IRON = cx.Material({"Fe": 1.0}, 7.874)


def photon_mu(material, energy_ev, thickness=1.0):
    """Linear attenuation coefficient (1/cm) through a single-layer transmission."""
    t = cx.calculate_photon_transmission_fraction([cx.Layer(thickness, material)], energy_ev)
    return -math.log(t) / thickness


class TestGeometryAndVoids:
    def test_single_void_layer(self):
        r = cx.calculate_photon_uncollided_flux([cx.Layer(10.0)], 1e6)
        assert r.optical_thickness == 0.0 and r.transmission_fraction == 1.0
        assert r.buildup_factor == 1.0 and r.total_distance_cm == 10.0
        assert r.flux == pytest.approx(1.0 / (FOUR_PI * 100.0), rel=1e-15)
        assert r.flux == pytest.approx(7.957747e-4, rel=1e-6)
        assert r.dose is None
        assert repr(r) == "CalcResult(flux=7.958e-4, transmission=1.000e0, source_strength=1.000e0)"

    def test_voids_add_like_one_layer(self):
        a = cx.calculate_neutron_uncollided_flux([cx.Layer(3.0), cx.Layer(7.0)], 2e6)
        b = cx.calculate_neutron_uncollided_flux([cx.Layer(10.0)], 2e6)
        assert a.flux == b.flux

    def test_empty_shield_gives_infinite_flux(self):
        r = cx.calculate_flux([], cx.Source("photon", 1e6))
        assert math.isinf(r.flux) and r.total_distance_cm == 0.0 and r.transmission_fraction == 1.0
        d = cx.calculate_dose((), cx.Source("neutron", 1e6), "AP")
        assert math.isinf(d.dose)

    def test_void_dose_uses_icrp116_coefficient(self):
        # ICRP 116: photon AP 4.49 pSv cm2 at 1 MeV, neutron AP 301 pSv cm2 at 1 MeV.
        g = 1.0 / (FOUR_PI * 100.0)
        p = cx.calculate_photon_dose_rate([cx.Layer(10.0)], 1e6, "AP")
        n = cx.calculate_neutron_dose_rate([cx.Layer(10.0)], 1e6, "AP")
        assert p.dose == pytest.approx(4.49 * g * 1e-12, rel=1e-12)
        assert n.dose == pytest.approx(301.0 * g * 1e-12, rel=1e-12)


class TestEnergies:
    @pytest.mark.parametrize("energy, text", [(0.0, "0"), (-1.0, "-1"), (math.nan, "NaN")])
    def test_non_positive_energy(self, energy, text):
        msg = f"invalid energy: {text} eV (must be > 0)"
        for layers in ([], [cx.Layer(1.0, WATER)]):
            with pytest.raises(ValueError) as exc:
                cx.calculate_photon_uncollided_flux(layers, energy)
            assert str(exc.value) == msg
            with pytest.raises(ValueError):
                cx.calculate_neutron_transmission_fraction(layers, energy)

    def test_spectrum_weights_are_normalised(self):
        layers = [cx.Layer(5.0, WATER)]
        mono = cx.calculate_photon_dose_rate(layers, 1.25e6, "ISO")
        one = cx.calculate_photon_dose_rate(layers, [(1.25e6, 5.0)], "ISO")
        assert one.dose == pytest.approx(mono.dose, rel=1e-15)
        assert one.flux == pytest.approx(mono.flux, rel=1e-15)

    @pytest.mark.parametrize("spectrum", [[], [(1e6, 1.0), (2e6, -1.0)], [(1e6, 0.0)]])
    def test_bad_spectra(self, spectrum):
        with pytest.raises(ValueError, match=r"^invalid energy: 0 eV \(must be > 0\)$"):
            cx.calculate_photon_uncollided_flux([cx.Layer(1.0, WATER)], spectrum)
        with pytest.raises(ValueError, match=r"^invalid energy: 0 eV \(must be > 0\)$"):
            cx.calculate_transmission([cx.Layer(1.0, WATER)], cx.Source("photon", spectrum))

    def test_negative_weight_is_allowed_when_sum_positive(self):
        layers = [cx.Layer(10.0, WATER)]
        e1, e2 = 5e5, 2e6
        t1 = cx.calculate_photon_transmission_fraction(layers, e1)
        t2 = cx.calculate_photon_transmission_fraction(layers, e2)
        t = cx.calculate_photon_transmission_fraction(layers, [(e1, 2.0), (e2, -1.0)])
        assert t == pytest.approx(2 * t1 - t2, rel=1e-14)

    def test_spectrum_reports_weighted_means(self):
        layers = [cx.Layer(10.0, WATER), cx.Layer(2.0, LEAD)]
        e1, e2 = 3e5, 3e6
        r1 = cx.calculate_photon_uncollided_flux(layers, e1)
        r2 = cx.calculate_photon_uncollided_flux(layers, e2)
        r = cx.calculate_photon_uncollided_flux(layers, [(e1, 1.0), (e2, 3.0)])
        assert r.transmission_fraction == pytest.approx(
            0.25 * r1.transmission_fraction + 0.75 * r2.transmission_fraction, rel=1e-14)
        assert r.optical_thickness == pytest.approx(
            0.25 * r1.optical_thickness + 0.75 * r2.optical_thickness, rel=1e-14)
        assert r.transmission_fraction != pytest.approx(math.exp(-r.optical_thickness), rel=1e-3)
        assert r.flux == pytest.approx(0.25 * r1.flux + 0.75 * r2.flux, rel=1e-14)

    @pytest.mark.parametrize("energy", ["1e6", [[1e6, 1.0]], [(1e6, 1.0, 0.0)], object(), None])
    def test_energy_shape_errors(self, energy):
        with pytest.raises(TypeError) as exc:
            cx.calculate_photon_transmission_fraction([cx.Layer(1.0)], energy)
        assert str(exc.value) == "energy_ev must be a float or list of (energy_eV, weight) tuples"

    def test_energy_shapes_accepted(self):
        layers = [cx.Layer(1.0, WATER)]
        a = cx.calculate_photon_transmission_fraction(layers, [(1e6, 1.0), (2e6, 1.0)])
        b = cx.calculate_photon_transmission_fraction(layers, ((1e6, 1), (2e6, 1)))
        assert a == b
        assert cx.calculate_photon_transmission_fraction(layers, 1000000) == \
            cx.calculate_photon_transmission_fraction(layers, 1e6)

    def test_dose_above_coefficient_table(self):
        with pytest.raises(ValueError) as exc:
            cx.calculate_photon_dose_rate([cx.Layer(1.0)], 2e10, "AP")
        assert str(exc.value) == (
            "energy 20000000000 eV is outside data range [10000, 10000000000] "
            "for nuclide photon dose AP")

    def test_cross_section_range_error_names_first_nuclide(self):
        with pytest.raises(ValueError) as exc:
            cx.calculate_neutron_transmission_fraction([cx.Layer(1.0, WATER)], 1e12)
        assert re.fullmatch(
            r"energy 1000000000000 eV is outside data range \[0\.00001, \d+\] for nuclide H1",
            str(exc.value))


class TestSpectrumWeights:
    """Weights are relative: only their ratios may matter, at any magnitude."""

    layers = [cx.Layer(10.0, WATER)]

    def test_weights_near_the_ends_of_the_double_range(self):
        e1, e2 = 1e6, 1e5
        t1 = cx.calculate_photon_transmission_fraction(self.layers, e1)
        t2 = cx.calculate_photon_transmission_fraction(self.layers, e2)
        for scale in (1e308, 1e-320, 5e-324):
            t = cx.calculate_photon_transmission_fraction(self.layers, [(e1, scale), (e2, scale)])
            assert t == pytest.approx((t1 + t2) / 2, rel=1e-15), scale
        # Unequal huge weights keep their ratio; cancelling ones their difference.
        r1 = cx.calculate_photon_dose_rate(self.layers, e1, "AP")
        r2 = cx.calculate_photon_dose_rate(self.layers, e2, "AP")
        r = cx.calculate_photon_dose_rate(self.layers, [(e1, 1.5e308), (e2, 0.5e308)], "AP")
        assert r.dose == pytest.approx(0.75 * r1.dose + 0.25 * r2.dose, rel=1e-14)
        assert r.flux == pytest.approx(0.75 * r1.flux + 0.25 * r2.flux, rel=1e-14)
        t = cx.calculate_photon_transmission_fraction(
            self.layers, [(e1, 1e308), (e1, 1e308), (e2, -1e308)])
        assert t == pytest.approx(2 * t1 - t2, rel=1e-14)
        # Weights that cancel to less than the rounding of the largest sum to
        # nothing, like weights that cancel exactly.
        for cancelling in ([(e1, 1e308), (e1, -1e308), (e2, 0.5)], [(e1, 1.0), (e2, -1.0 + 2**-60)]):
            with pytest.raises(ValueError, match=r"^invalid energy: 0 eV \(must be > 0\)$"):
                cx.calculate_photon_dose_rate(self.layers, cancelling, "AP")
        src = cx.Source("photon", [(e1, 1e308), (e2, 1e308)])
        assert cx.calculate_flux(self.layers, src).flux == pytest.approx(
            0.5 * r1.flux + 0.5 * r2.flux, rel=1e-14)
        # The importance of weight-window planning normalises the same way.
        q = cx.Quantity.flux()
        mid = cx.importance_at(self.layers, cx.Source("photon", [(e1, 1.0), (e2, 1.0)]), q, 5.0)
        assert cx.importance_at(self.layers, src, q, 5.0) == pytest.approx(mid, rel=1e-15)
        assert cx.build_radial_grid(self.layers, src, q) == cx.build_radial_grid(
            self.layers, cx.Source("photon", [(e1, 1.0), (e2, 1.0)]), q)

    @pytest.mark.parametrize("bad, text", [(math.inf, "inf"), (-math.inf, "-inf"), (math.nan, "NaN")])
    def test_non_finite_weight_is_refused_by_entry(self, bad, text):
        spectrum = [(1e6, 1.0), (2e6, bad), (3e6, math.nan)]
        msg = f"invalid spectrum weight at index 1: {text} (must be finite)"
        src = cx.Source("photon", spectrum)  # stored unchecked
        q = cx.Quantity.dose("AP")
        calls = [
            lambda: cx.calculate_photon_transmission_fraction(self.layers, spectrum),
            lambda: cx.calculate_neutron_uncollided_flux(self.layers, spectrum),
            lambda: cx.calculate_photon_dose_rate(self.layers, spectrum, "AP"),
            lambda: cx.calculate_transmission(self.layers, src),
            lambda: cx.calculate_flux([], src),
            lambda: cx.calculate_dose(self.layers, src, "ISO"),
            lambda: cx.importance_at(self.layers, src, q, 5.0),
            lambda: cx.build_radial_grid(self.layers, src, q),
            lambda: cx.build_weight_windows_maybe(self.layers, src, q, "photon"),
        ]
        for call in calls:
            with pytest.raises(ValueError) as exc:
                call()
            assert str(exc.value) == msg

    def test_weights_are_checked_before_energies(self):
        with pytest.raises(ValueError, match=r"^invalid spectrum weight at index 0: inf"):
            cx.calculate_photon_transmission_fraction(self.layers, [(-1.0, math.inf)])
        with pytest.raises(ValueError, match=r"^invalid energy: -1 eV"):
            cx.calculate_photon_transmission_fraction(self.layers, [(-1.0, 1.0)])

    def test_zero_weight_line_contributes_nothing(self):
        # Through an empty shield every line has an infinite flux; a line of
        # weight 0 must not turn the mean into 0 * inf = NaN.
        mono = cx.calculate_photon_dose_rate([], 1e6, "AP")
        spec = cx.calculate_photon_dose_rate([], [(1e6, 1.0), (1e5, 0.0)], "AP")
        assert math.isinf(mono.flux) and math.isinf(mono.dose)
        assert spec.flux == mono.flux and spec.dose == mono.dose
        assert spec.transmission_fraction == 1.0 and spec.total_distance_cm == 0.0
        # Elsewhere a zero-weight line leaves every number exactly as without it,
        # but its energy is still checked.
        with_zero = cx.calculate_photon_uncollided_flux(self.layers, [(1e6, 2.0), (1e5, 0.0), (3e6, 1.0)])
        without = cx.calculate_photon_uncollided_flux(self.layers, [(1e6, 2.0), (3e6, 1.0)])
        for name in ("flux", "optical_thickness", "transmission_fraction", "buildup_factor"):
            assert getattr(with_zero, name) == getattr(without, name), name
        with pytest.raises(ValueError, match="invalid energy: -1 eV"):
            cx.calculate_photon_uncollided_flux(self.layers, [(1e6, 1.0), (-1.0, 0.0)])


class TestPhysics:
    # NIST XCOM total attenuation with coherent scattering, cm2/g.
    @pytest.mark.parametrize(
        "material, energy, mu_rho",
        [
            (WATER, 1e6, 7.072e-2),
            (WATER, 1e5, 1.707e-1),
            (LEAD, 1e6, 7.102e-2),
            (IRON, 1e6, 5.995e-2),
            (IRON, 1e7, 2.994e-2),
        ],
    )
    def test_photon_attenuation_against_xcom(self, material, energy, mu_rho):
        assert photon_mu(material, energy) / material.density == pytest.approx(mu_rho, rel=0.01)

    def test_iron_photon_coefficient_uses_element_table(self):
        fe56 = cx.Material({"Fe56": 1.0}, 7.874)
        ratio = photon_mu(fe56, 1e6) / photon_mu(IRON, 1e6)
        mean_mass = 55.845  # standard atomic weight of iron
        assert ratio == pytest.approx(mean_mass / 55.934936, rel=2e-4)

    @pytest.mark.parametrize("energy, barns", [(1e6, 2.127), (14e6, 0.351)])
    def test_hydrogen_removal_cross_section(self, energy, barns):
        # n-p scattering is nearly isotropic in the centre-of-mass frame, so
        # about half the total cross section removes neutrons (reference
        # values 2.127 b at 1 MeV, 0.351 b at 14 MeV).
        h1 = cx.Material({"H1": 1.0}, 1.0)
        sigma = -math.log(cx.calculate_neutron_transmission_fraction([cx.Layer(1.0, h1)], energy))
        atoms_per_barn_cm = 6.02214076e23 / 1.007825 * 1e-24
        assert sigma / atoms_per_barn_cm == pytest.approx(barns, rel=0.05)

    def test_buildup_evaluated_at_total_optical_thickness(self):
        layers = [cx.Layer(3.0, WATER), cx.Layer(1.0, IRON)]
        tau = cx.calculate_photon_uncollided_flux(layers, 1e6).optical_thickness
        cases = [
            (cx.BuildupModel.linear(0.5), 1 + 0.5 * tau),
            (cx.BuildupModel.linear(-2.0), 1 - 2.0 * tau),
            (cx.BuildupModel.polynomial([0.5, 0.25, 0.125]), 1 + 0.5 * tau + 0.25 * tau**2 + 0.125 * tau**3),
            (cx.BuildupModel.polynomial([]), 1.0),
            (cx.BuildupModel.taylor(1.0, 0.0, 3.0), 1.0),
            (cx.BuildupModel.taylor(1.0, -0.1, 0.0), math.exp(0.1 * tau)),
            (cx.BuildupModel.taylor(5.0, -0.1, 0.2), 5 * math.exp(0.1 * tau) - 4 * math.exp(-0.2 * tau)),
            (cx.BuildupModel.constant(2.5), 2.5),
        ]
        for model, expected in cases:
            r = cx.calculate_photon_uncollided_flux(layers, 1e6, model)
            assert r.buildup_factor == pytest.approx(expected, rel=1e-14), repr(model)
            bare = cx.calculate_photon_uncollided_flux(layers, 1e6)
            assert r.flux == pytest.approx(bare.flux * expected, rel=1e-14)


class TestEntryPoints:
    layers = [cx.Layer(5.0, LEAD), cx.Layer(20.0, WATER)]

    def test_source_and_particle_forms_agree(self):
        model = cx.BuildupModel.linear(0.3)
        src = cx.Source("photon", 661.7e3)
        a = cx.calculate_flux(self.layers, src, model)
        b = cx.calculate_photon_uncollided_flux(self.layers, 661.7e3, model)
        assert repr(a) == repr(b) and a.flux == b.flux
        d1 = cx.calculate_dose(self.layers, src, "AP", model)
        d2 = cx.calculate_photon_dose_rate(self.layers, 661.7e3, "AP", model)
        assert d1.dose == d2.dose
        assert cx.calculate_transmission(self.layers, src) == \
            cx.calculate_photon_transmission_fraction(self.layers, 661.7e3)

    def test_scale_replaces_strength(self):
        r = cx.calculate_photon_dose_rate(self.layers, 1e6, "AP")
        twice = r.scale(10.0).scale(20.0)
        once = r.scale(20.0)
        assert twice.flux == pytest.approx(once.flux, rel=1e-15)
        assert twice.dose == pytest.approx(once.dose, rel=1e-15)
        assert twice.source_strength == 20.0 and r.source_strength == 1.0
        assert once.optical_thickness == r.optical_thickness
        assert repr(once).startswith("CalcResult(flux=") and "dose=" in repr(once)
        f = cx.calculate_photon_uncollided_flux(self.layers, 1e6).scale(3.0)
        assert f.dose is None

    @pytest.mark.parametrize("strength, text", [(0.0, "0"), (-1.0, "-1"), (math.nan, "NaN")])
    def test_scale_rejects_non_positive(self, strength, text):
        r = cx.calculate_photon_uncollided_flux(self.layers, 1e6)
        with pytest.raises(ValueError) as exc:
            r.scale(strength)
        assert str(exc.value) == f"invalid source strength: {text} (must be > 0)"
        with pytest.raises(TypeError, match="argument 'strength'"):
            r.scale("big")

    def test_geometry_validation(self):
        for bad in ("ap", "AP ", "XY", ""):
            with pytest.raises(ValueError) as exc:
                cx.calculate_photon_dose_rate(self.layers, 1e6, bad)
            assert str(exc.value) == (
                f'invalid geometry "{bad}": must be one of ["AP", "PA", "RLAT", "LLAT", "ROT", "ISO"]')
        # Geometry is validated before the energy and the build-up.
        with pytest.raises(ValueError, match="invalid geometry"):
            cx.calculate_photon_dose_rate(self.layers, -5.0, "ap")
        with pytest.raises(ValueError, match="invalid geometry"):
            cx.calculate_dose(self.layers, cx.Source("photon", 1e6), "ap", buildup=1.5)

    # (call of (layers, source), pattern of the TypeError or None)
    ARGUMENT_ERRORS = {
        "layers-str": (lambda L, s: cx.calculate_transmission("layers", s),
                       r"argument 'layers': Can't extract `str` to `Vec`"),
        "layers-item": (lambda L, s: cx.calculate_transmission([cx.Layer(1.0), "x"], s),
                        "argument 'layers'"),
        "layers-int": (lambda L, s: cx.calculate_transmission(5, s), "argument 'layers'"),
        "source": (lambda L, s: cx.calculate_transmission(L, 1e6), "argument 'source'"),
        "geometry": (lambda L, s: cx.calculate_dose(L, s, 1), "argument 'geometry'"),
        "buildup-particle-form": (lambda L, s: cx.calculate_photon_uncollided_flux(L, 1e6, 2.0),
                                  "argument 'buildup'"),
        "buildup-source-form": (
            lambda L, s: cx.calculate_flux(L, s, 1.5),
            "^" + re.escape("buildup must be BuildupModel, BuildupResult, or InterpolationResult")
            + "$"),
        "missing": (lambda L, s: cx.calculate_flux(L), None),
        "surplus": (lambda L, s: cx.calculate_flux(L, s, None, None), None),
    }

    @pytest.mark.parametrize("case", ARGUMENT_ERRORS)
    def test_argument_errors(self, case):
        call, pattern = self.ARGUMENT_ERRORS[case]
        with pytest.raises(TypeError, match=pattern):
            call(self.layers, cx.Source("photon", 1e6))

    def test_keywords_and_signatures(self):
        import inspect

        r = cx.calculate_dose(layers=self.layers, source=cx.Source("photon", 1e6),
                              geometry="ISO", buildup=None)
        assert r.dose > 0
        assert str(inspect.signature(cx.calculate_dose)) == "(layers, source, geometry, buildup=None)"

    def test_no_constructor(self):
        with pytest.raises(TypeError, match="No constructor defined for CalcResult"):
            cx.CalcResult()

    def test_material_errors_surface_at_calculation(self):
        bad = cx.Layer(1.0, cx.Material({"Xx": 1.0}, 1.0))
        with pytest.raises(ValueError, match="^unknown element: Xx$"):
            cx.calculate_photon_transmission_fraction([bad], 1e6)
        # Layers are evaluated inside out: an energy error in the first layer wins.
        with pytest.raises(ValueError, match="for nuclide H1$"):
            cx.calculate_neutron_transmission_fraction([cx.Layer(1.0, WATER), bad], 1e12)


class TestBuildupArguments:
    layers = [cx.Layer(10.0, WATER)]
    neutron = cx.Source("neutron", 2e6)
    photon = cx.Source("photon", 1e6)

    def test_interpolation_result_is_a_constant(self):
        ref = cx.calculate_dose(self.layers, self.photon, "AP", cx.BuildupModel.constant(2.5))
        for ir in (cx.InterpolationResult(2.5, 0.1),
                   cx.InterpolationResult(2.5, math.nan, True, {"t": (1.0, 2.0, 3.0)})):
            r = cx.calculate_dose(self.layers, self.photon, "AP", ir)
            assert r.dose == ref.dose and r.buildup_factor == 2.5

    def test_buildup_result_entry_for_the_quantity(self):
        br = cx.BuildupResult()
        br.buildup = {"dose-AP-photon": 1.75, "flux-photon": 3}
        r = cx.calculate_dose(self.layers, self.photon, "AP", br)
        assert r.buildup_factor == 1.75
        assert cx.calculate_flux(self.layers, self.photon, br).buildup_factor == 3.0
        with pytest.raises(ValueError) as exc:
            cx.calculate_dose(self.layers, self.photon, "PA", br)
        assert str(exc.value) == (
            "BuildupResult doesn't contain 'dose-PA-photon'. "
            'Available: ["dose-AP-photon", "flux-photon"]')

    def test_missing_key_lists_available_keys(self):
        br = cx.BuildupResult()
        br.buildup = {"dose-AP-neutron": 1.2}
        with pytest.raises(ValueError) as exc:
            cx.calculate_flux(self.layers, self.neutron, br)
        assert str(exc.value) == (
            "BuildupResult doesn't contain 'flux-neutron'. Available: [\"dose-AP-neutron\"]")

    def test_bad_entries(self):
        br = cx.BuildupResult()
        d = {"flux-neutron": 1.0}
        br.buildup = d
        d["flux-neutron"] = "x"  # dicts are held by reference
        with pytest.raises(TypeError):
            cx.calculate_flux(self.layers, self.neutron, br)
        d.clear()
        d[3] = 1.0
        with pytest.raises(TypeError):
            cx.calculate_flux(self.layers, self.neutron, br)

    def test_particle_functions_accept_only_models(self):
        br = cx.BuildupResult()
        br.buildup = {"dose-AP-neutron": 1.2}
        for bad in (br, cx.InterpolationResult(1.0, 0.0), 1.0):
            with pytest.raises(TypeError, match="argument 'buildup'"):
                cx.calculate_neutron_dose_rate(self.layers, 2e6, "AP", bad)


def test_energy_list_mutated_during_conversion_is_read_safely():
    energies = []

    class Sneaky:
        def __float__(self):
            energies.clear()  # shrink the list while it is being read
            return 1e6

    energies.extend([(Sneaky(), 1.0)] * 50)
    t = cx.calculate_photon_transmission_fraction([cx.Layer(1.0, WATER)], energies)
    assert 0.0 < t < 1.0
