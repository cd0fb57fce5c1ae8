"""Coupled neutron -> secondary photon dose: binding checks, SecondaryGammaResult,
physics checks on the compiled-in production data against integrals of the
exact kernel, and independence from how a shield is cut into layers."""

import inspect
import math

import pytest
from scipy.integrate import quad
from scipy.special import exp1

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

    def test_signature(self):
        f = cx.calculate_secondary_photon_dose
        assert str(inspect.signature(f)) == "(layers, source, geometry, neutron_buildup=None)"


def sphere_flux(R, sigma, mu):
    """Photon flux at the surface of a sphere of radius R per unit production
    coefficient (photons per cm of neutron track), the neutrons streaming
    uncollided from its centre with removal coefficient sigma and the photons
    attenuated with mu along every chord: the shell kernel of a uniform
    medium, (E1(mu (R - r)) - E1(mu (R + r))) / (8 pi r R), integrated over r
    (without attenuation the kernel is ln((R + r) / (R - r)) / (8 pi r R))."""
    def kernel(r):
        if r <= 0.0:
            return 0.0
        if mu == 0.0:
            g = math.log((R + r) / (R - r))
        else:
            g = exp1(mu * (R - r)) - exp1(mu * (R + r))
        return math.exp(-sigma * r) * g / (8 * math.pi * r * R)
    points = sorted(R - x for x in (1e-6, 1e-4, 1e-2, 0.3, 3.0) if x < R)
    return quad(kernel, 0.0, R, points=points, limit=500, epsrel=1e-10)[0]


def coefficient(material, particle, energy):
    """Macroscopic cross section (1/cm) as the transport functions see it."""
    layer = [cx.Layer(1.0, material)]
    if particle == "neutron":
        return -math.log(cx.calculate_neutron_transmission_fraction(layer, energy))
    return -math.log(cx.calculate_photon_transmission_fraction(layer, energy))


def photon_dose_coefficient(energy):
    """ICRP 116 AP coefficient (pSv cm2) from the uncollided dose in vacuum."""
    return cx.calculate_photon_dose_rate([cx.Layer(1.0)], energy, "AP").dose / (1e-12 / FOUR_PI)


class TestPhysics:
    def test_thermal_neutrons_in_water_dominated_by_hydrogen_capture(self):
        # Thermal neutrons are captured within a few cm of the source; their
        # 2.2233 MeV capture photons (sigma_capture(H1, thermal) = 0.3326 b)
        # cross the rest of the sphere along every chord.
        R = 20.0
        src = cx.Source("neutron", 0.0253)
        total = cx.calculate_secondary_photon_dose([cx.Layer(R, WATER)], src, "AP").secondary_photon_dose
        n_h = 1.0 * 2 * 1.00794 / 18.01528 * 6.02214076e23 / 1.007825
        sigma = coefficient(WATER, "neutron", 0.0253)
        mu = coefficient(WATER, "photon", 2.2233e6)
        by_hand = (0.3326e-24 * n_h * photon_dose_coefficient(2.2233e6) * 1e-12
                   * sphere_flux(R, sigma, mu))
        assert total == pytest.approx(by_hand, rel=0.01)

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
        # section counts every non-elastic event. Each photon of energy E adds
        # at most E times the largest dose coefficient per MeV, and at most
        # the unattenuated flux per photon made.
        e_n, R = 14.1e6, 20.0
        sigma_rem = coefficient(material, "neutron", e_n)
        per_mev = max(photon_dose_coefficient(e) / (e / 1e6)
                      for e in (1e4 * 10 ** (k / 100) for k in range(343)))  # 10 keV to 27 MeV
        bound = sigma_rem * (e_n / 1e6 + 12.0) * per_mev * 1e-12 * sphere_flux(R, sigma_rem, 0.0)
        gamma = cx.calculate_secondary_photon_dose([cx.Layer(R, material)], N14, "AP").secondary_photon_dose
        assert 0.0 < gamma < bound


# Shields the coupled dose must not see differently however they are cut.
SHIELDS = [("water", WATER, 10.0), ("iron", IRON, 10.0), ("concrete", CONCRETE, 100.0)]


class TestGeometry:
    """The photons of a layer are born throughout it and reach the surface
    along every chord, so the dose does not depend on how a shield is cut
    into layers, and a thin outer skin contributes in proportion to its
    thickness."""

    @pytest.mark.parametrize("energy", [14.1e6, 2e6])
    @pytest.mark.parametrize("name,material,thickness", SHIELDS, ids=[s[0] for s in SHIELDS])
    def test_splitting_a_shield(self, name, material, thickness, energy):
        src = cx.Source("neutron", energy)
        # The same material every time, and a twin that differs by 1e-9 in
        # density, which keeps the layers apart.
        twin = cx.Material(material.composition, material.density * (1 + 1e-9))
        whole = cx.calculate_secondary_photon_dose([cx.Layer(thickness, material)], src, "AP")
        for n in (10, 100):
            same = [cx.Layer(thickness / n, material) for _ in range(n)]
            r = cx.calculate_secondary_photon_dose(same, src, "AP")
            assert r.secondary_photon_dose == pytest.approx(whole.secondary_photon_dose, rel=5e-3)
            assert r.neutron_dose == pytest.approx(whole.neutron_dose, rel=1e-12)
        alternating = [cx.Layer(thickness / 10, twin if i % 2 else material) for i in range(10)]
        r = cx.calculate_secondary_photon_dose(alternating, src, "AP")
        assert r.secondary_photon_dose == pytest.approx(whole.secondary_photon_dose, rel=5e-3)

    @pytest.mark.parametrize("name,material,thickness", SHIELDS, ids=[s[0] for s in SHIELDS])
    def test_a_thin_skin_outside(self, name, material, thickness):
        base = cx.calculate_secondary_photon_dose([cx.Layer(thickness, material)], N14, "AP")
        for skin in (WATER, IRON, CONCRETE, cx.Material({"Pb": 1.0}, 11.35), None):
            r = cx.calculate_secondary_photon_dose(
                [cx.Layer(thickness, material), cx.Layer(1e-6, skin)], N14, "AP")
            assert r.secondary_photon_dose == pytest.approx(base.secondary_photon_dose, rel=1e-3)

    def test_a_thin_producing_skin_adds_its_own_photons(self):
        # Water barely makes photons under 2 MeV neutrons; 10 nm of iron
        # outside makes its 847 keV line, and the dose rises by what the skin
        # makes alone (its neutrons attenuated by the water, its photons not).
        src = cx.Source("neutron", 2e6)
        water = cx.calculate_secondary_photon_dose([cx.Layer(10.0, WATER)], src, "AP")
        both = cx.calculate_secondary_photon_dose([cx.Layer(10.0, WATER), cx.Layer(1e-6, IRON)], src, "AP")
        alone = cx.calculate_secondary_photon_dose([cx.Layer(10.0), cx.Layer(1e-6, IRON)], src, "AP")
        transmitted = cx.calculate_neutron_transmission_fraction([cx.Layer(10.0, WATER)], 2e6)
        added = both.secondary_photon_dose - water.secondary_photon_dose
        assert added > 1e-3 * water.secondary_photon_dose
        # Photons of the skin crossing the water on chords that bend round
        # the centre are attenuated there: a little less than alone.
        assert 0.8 * alone.secondary_photon_dose * transmitted < added < alone.secondary_photon_dose * transmitted
