"""Coupled neutron -> secondary photon dose: binding checks, SecondaryGammaResult,
and physics checks on the compiled-in production data."""

import inspect
import math

import pytest

import corvex_core as cx
from shields import CONCRETE, IRON, WATER

FOUR_PI = 12.566370614359172
N14 = cx.Source("neutron", 14.1e6)


class TestBinding:
    def test_checks_in_order(self):
        layers = [cx.Layer(10.0, WATER)]
        # Geometry first, then the particle (even for a spectrum), then the energy shape.
        with pytest.raises(ValueError, match=r"^invalid geometry \"ap\""):
            cx.calculate_secondary_photon_dose(layers, cx.Source("photon", [(1e6, 1.0)]), "ap")
        with pytest.raises(ValueError) as exc:
            cx.calculate_secondary_photon_dose(layers, cx.Source("photon", [(1e6, 1.0)]), "AP")
        assert str(exc.value) == "calculate_secondary_photon_dose requires a neutron source"
        with pytest.raises(ValueError) as exc:
            cx.calculate_secondary_photon_dose(layers, cx.Source("neutron", [(1e6, 1.0)]), "AP")
        assert str(exc.value) == "calculate_secondary_photon_dose requires a monoenergetic source"
        # Energy shape before the build-up argument's type.
        with pytest.raises(ValueError, match="monoenergetic"):
            cx.calculate_secondary_photon_dose(layers, cx.Source("neutron", []), "AP", 2.0)
        with pytest.raises(TypeError) as exc:
            cx.calculate_secondary_photon_dose(layers, N14, "AP", 2.0)
        assert str(exc.value) == "buildup must be BuildupModel, BuildupResult, or InterpolationResult"

    def test_argument_conversion(self):
        with pytest.raises(TypeError, match="argument 'layers'"):
            cx.calculate_secondary_photon_dose("layers", N14, "XX")
        with pytest.raises(TypeError, match="argument 'source'"):
            cx.calculate_secondary_photon_dose([], 14.1e6, "XX")
        with pytest.raises(TypeError, match="argument 'geometry'"):
            cx.calculate_secondary_photon_dose([], N14, 1)
        with pytest.raises(TypeError):
            cx.calculate_secondary_photon_dose([], N14)

    def test_core_errors(self):
        with pytest.raises(ValueError) as exc:
            cx.calculate_secondary_photon_dose([cx.Layer(1.0, WATER)], cx.Source("neutron", 0.0), "AP")
        assert str(exc.value) == "invalid energy: 0 eV (must be > 0)"
        with pytest.raises(ValueError, match="^energy 300000000 eV is outside data range"):
            cx.calculate_secondary_photon_dose([cx.Layer(1.0, WATER)], cx.Source("neutron", 3e8), "AP")

    def test_buildup_arguments(self):
        layers = [cx.Layer(10.0, WATER), cx.Layer(20.0, IRON)]
        plain = cx.calculate_secondary_photon_dose(layers, N14, "AP")
        rec = cx.BuildupResult()
        rec.buildup = {"dose-AP-neutron": 2.0, "flux-neutron": 7.0}
        via_record = cx.calculate_secondary_photon_dose(layers, N14, "AP", neutron_buildup=rec)
        via_interp = cx.calculate_secondary_photon_dose(
            layers, N14, "AP", cx.InterpolationResult(2.0, 0.5, True, {"t": "high"}))
        via_model = cx.calculate_secondary_photon_dose(layers, N14, "AP", cx.BuildupModel.constant(2.0))
        for r in (via_record, via_interp, via_model):
            # A factor 2 is exact in binary: both parts double exactly.
            assert r.neutron_dose == 2.0 * plain.neutron_dose
            assert r.secondary_photon_dose == 2.0 * plain.secondary_photon_dose
        with pytest.raises(ValueError) as exc:
            cx.calculate_secondary_photon_dose(layers, N14, "PA", rec)
        assert str(exc.value) == (
            "BuildupResult doesn't contain 'dose-PA-neutron'. "
            'Available: ["dose-AP-neutron", "flux-neutron"]'
        )

    def test_neutron_part_is_the_transport_dose(self):
        layers = [cx.Layer(5.0, CONCRETE), cx.Layer(2.0), cx.Layer(10.0, IRON)]
        model = cx.BuildupModel.linear(0.4)
        r = cx.calculate_secondary_photon_dose(layers, cx.Source("neutron", 2e6), "ISO", model)
        d = cx.calculate_neutron_dose_rate(layers, 2e6, "ISO", model)
        assert r.neutron_dose == d.dose
        assert r.total_distance_cm == 17.0
        assert r.total_dose == r.neutron_dose + r.secondary_photon_dose

    def test_voids_and_empty_shield(self):
        r = cx.calculate_secondary_photon_dose([cx.Layer(10.0), cx.Layer(5.0)], N14, "AP")
        assert r.secondary_photon_dose == 0.0
        assert r.total_dose == r.neutron_dose
        assert r.neutron_dose == pytest.approx(
            cx.calculate_neutron_dose_rate([cx.Layer(15.0)], 14.1e6, "AP").dose, rel=0)
        e = cx.calculate_secondary_photon_dose([], N14, "AP")
        assert math.isinf(e.neutron_dose) and math.isinf(e.total_dose)
        assert e.secondary_photon_dose == 0.0 and e.total_distance_cm == 0.0


class TestResult:
    def test_scale_repr_and_properties(self):
        r = cx.calculate_secondary_photon_dose([cx.Layer(30.0, CONCRETE)], N14, "AP")
        assert repr(r).endswith("source_strength=1.000e0)")
        assert repr(r).startswith("SecondaryGammaResult(neutron=")
        s = r.scale(2.0).scale(3.0)
        assert s.neutron_dose == r.neutron_dose * 3.0
        assert s.secondary_photon_dose == r.secondary_photon_dose * 3.0
        assert s.total_dose == r.total_dose * 3.0
        assert s.source_strength == 3.0 and s.total_distance_cm == 30.0
        assert r.source_strength == 1.0
        for bad, text in ((0.0, "0"), (-1.0, "-1"), (math.nan, "NaN")):
            with pytest.raises(ValueError) as exc:
                r.scale(bad)
            assert str(exc.value) == f"invalid source strength: {text} (must be > 0)"
        with pytest.raises(AttributeError):
            r.neutron_dose = 1.0

    def test_repr_numbers(self):
        v = cx.calculate_secondary_photon_dose([cx.Layer(10.0)], N14, "AP")
        n = v.neutron_dose
        assert repr(v) == (f"SecondaryGammaResult(neutron={n:.3e}, gamma=0.000e0, "
                           f"total={n:.3e}, source_strength=1.000e0)").replace("e-0", "e-")

    def test_docstrings(self):
        assert cx.SecondaryGammaResult.__doc__ == "Result of a coupled neutron \u2192 gamma dose calculation."
        assert cx.SecondaryGammaResult.neutron_dose.__doc__ == (
            "Direct (uncollided) neutron dose at the detector. Per source particle\n"
            "when `source_strength == 1.0`.")
        assert cx.SecondaryGammaResult.scale.__doc__ == (
            "Scale the per-source-particle doses by an absolute source strength.\n"
            "Returns a new SecondaryGammaResult; calling `.scale()` again replaces\n"
            "the previous strength rather than compounding.")
        f = cx.calculate_secondary_photon_dose
        assert str(inspect.signature(f)) == "(layers, source, geometry, neutron_buildup=None)"
        assert f.__doc__.splitlines()[0] == (
            "Calculate coupled neutron \u2192 secondary photon dose per source particle.")
        assert "SecondaryGammaResult.scale(strength)" in f.__doc__


class TestPhysics:
    def test_thermal_neutrons_in_water_dominated_by_hydrogen_capture(self):
        layers = [cx.Layer(20.0, WATER)]
        src = cx.Source("neutron", 0.0253)
        total = cx.calculate_secondary_photon_dose(layers, src, "AP").secondary_photon_dose
        # Water without its hydrogen: the same oxygen atoms per cm3 as water
        # (density 8/9 of water's), hydrogen replaced by nothing. Neutron
        # attenuation differs, so compare with hydrogen's share computed by hand:
        # sigma_capture(H1, thermal) = 0.3326 b, one 2.2232 MeV photon each.
        rho_h = 1.0 * 2 * 1.00794 / 18.01528
        n_h = rho_h * 6.02214076e23 / 1.007825
        sigma = -math.log(cx.calculate_neutron_transmission_fraction(layers, 0.0253)) / 20.0
        mu = -math.log(cx.calculate_photon_transmission_fraction([cx.Layer(1.0, WATER)], 2.2232e6))
        h = cx.calculate_photon_dose_rate([cx.Layer(1.0)], 2.2232e6, "AP").dose / (
            1e-12 / (FOUR_PI * 1.0))
        r = 10.0
        phi = math.exp(-sigma * r) / (FOUR_PI * r * r)
        by_hand = (0.3326e-24 * n_h * phi * FOUR_PI * r * r * 20.0 * math.exp(-mu * r) * h * 1e-12
                   / (FOUR_PI * r * r))
        assert total == pytest.approx(by_hand, rel=0.05)

    def test_doses_fall_with_thickness(self):
        for mat in (WATER, CONCRETE, IRON):
            prev = None
            for t in (20.0, 50.0, 100.0):
                r = cx.calculate_secondary_photon_dose([cx.Layer(t, mat)], N14, "AP")
                assert r.secondary_photon_dose > 0.0
                if prev is not None:
                    assert r.neutron_dose < prev.neutron_dose
                    assert r.secondary_photon_dose < prev.secondary_photon_dose
                prev = r

    @pytest.mark.parametrize("material", [WATER, CONCRETE, IRON], ids=["water", "concrete", "iron"])
    def test_photon_energy_bounded_by_the_energy_released(self, material):
        # Energy conservation: a non-elastic reaction releases at most the
        # neutron's energy plus its Q value (capture Q values of these
        # elements stay below 12 MeV) as photons, and the removal cross
        # section counts every non-elastic event. Each photon of energy E
        # then adds at most E times the largest dose per MeV that an
        # uncollided photon born at the mid-radius brings to the surface.
        e_n, t = 14.1e6, 20.0
        r = t / 2
        sigma_rem = -math.log(cx.calculate_neutron_transmission_fraction([cx.Layer(1.0, material)], e_n))
        phi = math.exp(-sigma_rem * r) / (FOUR_PI * r * r)
        volume = FOUR_PI * r * r * t
        g = 1.0 / (FOUR_PI * r * r)
        dose_per_mev = max(
            cx.calculate_photon_dose_rate([cx.Layer(r, material)], e, "AP").dose
            * FOUR_PI * r * r / 1e-12 / (e / 1e6)
            for e in (1e4 * 10 ** (k / 100) for k in range(343))  # 10 keV to 27 MeV
        )
        bound = sigma_rem * (e_n / 1e6 + 12.0) * phi * volume * g * dose_per_mev * 1e-12
        gamma = cx.calculate_secondary_photon_dose([cx.Layer(t, material)], N14, "AP").secondary_photon_dose
        assert 0.0 < gamma < bound
