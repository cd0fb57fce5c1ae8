"""Doses from absolute sources: the array path against plain loops of core
calls, the solver against a brute-force scan, response functions against
published tables and hand calculations, and the named materials."""

import math

import numpy as np
import pytest

import corvex as cv
import corvex_core as cx
from corvex import calc, responses

LEAD = cv.material("Lead")
STEEL = cv.material("Steel, Stainless 304")
CONCRETE = cv.material("Concrete, Ordinary (NIST)")


def loop_dose(source, core_layers_per_point, geometry="AP", buildup=None):
    """The plain loop an analyst would write: one core call per point."""
    strength = source.strength
    return np.array([cx.calculate_dose(lay, source.to_core(), geometry, buildup).dose
                     * strength * 3600 * 1e6 for lay in core_layers_per_point])


def test_dose_curve_equals_a_loop_of_core_calls():
    src = cv.Source.from_nuclide("Cs137", "1 Ci", daughters=True).above(1e4)
    t = np.linspace(0.0, 12.0, 25)
    curve = cv.dose_curve(src, [(0.0, LEAD), ("1 cm", STEEL)], 0, t, distance="1 m")
    per_point = [([cx.Layer(x, LEAD)] if x > 0 else []) + [cx.Layer(1.0, STEEL),
                                                           cx.Layer(100.0 - x - 1.0)] for x in t]
    np.testing.assert_allclose(curve.rate, loop_dose(src, per_point), rtol=1e-12)
    assert curve.unit == "uSv/h" and np.all(np.diff(curve.rate) < 0)


def test_neutron_h10_curve_equals_a_loop_of_flux_calls():
    src = cv.Source.cf252(mass="1 ug", n_groups=12)
    t = np.array([1.0, 10.0, 40.0])
    curve = cv.dose_curve(src, [(1.0, CONCRETE)], 0, t, response="H*(10)")
    h = responses.coefficients(cv.response("H*(10)"), "neutron", src.energies_ev)
    expected = [sum(cx.calculate_neutron_uncollided_flux([cx.Layer(x, CONCRETE)], e).flux * r * hh
                    for e, r, hh in zip(src.energies_ev, src.rates, h)) * 1e-12 * 3600e6 for x in t]
    np.testing.assert_allclose(curve.rate, expected, rtol=1e-12)


class LinearBuildup:
    """A provider with the core's linear model, B = 1 + a·τ_total per energy."""

    name = "linear test"

    def __init__(self, a):
        self.a = a

    def factor(self, particle, energy_ev, layers, optical_thickness, response):
        return 1.0 + self.a * optical_thickness.sum(axis=1)


def test_buildup_provider_array_path_equals_core_buildup_model():
    src = cv.Source.from_nuclide("Co60", "1 Ci")
    t = np.linspace(0.5, 20, 9)
    shield = [(1.0, LEAD), ("2 cm", STEEL)]
    provider = cv.dose_curve(src, shield, 0, t, distance="2 m", buildup=LinearBuildup(0.7))
    core = cv.dose_curve(src, shield, 0, t, distance="2 m", buildup=cx.BuildupModel.linear(0.7))
    np.testing.assert_allclose(provider.rate, core.rate, rtol=1e-12)
    assert np.all(provider.rate > provider.uncollided)
    assert isinstance(LinearBuildup(1), cv.BuildupProvider)


def test_coupled_curve_equals_secondary_photon_calls():
    src = cv.Source.dt("1e10/s")
    t = np.array([20.0, 60.0])
    curve = cv.dose_curve(src, [(1.0, CONCRETE)], 0, t, distance="2 m", coupled=True)
    for x, total, n, g in zip(t, curve.rate, curve.extra["neutron"], curve.extra["secondary_photon"]):
        r = cx.calculate_secondary_photon_dose([cx.Layer(x, CONCRETE), cx.Layer(200 - x)],
                                               cx.Source("neutron", 14.1e6), "AP")
        assert n == pytest.approx(r.neutron_dose * 1e10 * 3600e6, rel=1e-12)
        assert g == pytest.approx(r.secondary_photon_dose * 1e10 * 3600e6, rel=1e-12)
        assert total == pytest.approx(n + g, rel=1e-12)


def test_attenuation_table_is_exp_of_mu_t():
    e = np.array([1e5, 6.62e5, 1.25e6])
    mu = cv.attenuation_coefficient("lead", e)
    # NIST XCOM total attenuation of lead, cm²/g (with coherent): 5.549 at
    # 100 keV, 0.1101 at 662 keV (interpolated), 0.0588 at 1.25 MeV; times 11.35 g/cm³
    np.testing.assert_allclose(mu / 11.35, [5.549, 0.1101, 0.0588], rtol=0.03)
    table = cv.transmission("lead", [1.0, 2.0], e)
    np.testing.assert_allclose(table, np.exp(-np.outer([1.0, 2.0], mu)), rtol=1e-14)


# -- responses ---------------------------------------------------------------------
def loglog(x, x0, y0, x1, y1):
    return math.exp(math.log(y0) + (math.log(x) - math.log(x0)) / (math.log(x1) - math.log(x0))
                    * (math.log(y1) - math.log(y0)))


@pytest.mark.parametrize("name, particle, e_ev, value", [
    ("H*(10)", "photon", 1e6, 5.20),          # ICRP 74, H*(10)/Φ photons, pSv cm²
    ("H*(10)", "photon", 6.62e5, loglog(0.662, 0.6, 3.44, 0.8, 4.38)),
    ("H*(10)", "neutron", 14e6, 520.0),       # ICRP 74, H*(10)/Φ neutrons
    ("H*(10)", "neutron", 2.53e-2, 10.6),     # thermal
    ("air kerma", "photon", 1e6, 4.47),       # ICRP 74 Table A.1, pGy cm²
    ("air kerma", "photon", 1e5, 0.371),
    ("air kerma", "photon", 1e7, 24.0),
    ("effective", "photon", 1e6, 4.49),       # ICRP 116 AP
])
def test_response_coefficients_match_published_tables(name, particle, e_ev, value):
    got = responses.coefficients(cv.response(name, "AP"), particle, [e_ev])[0]
    assert got == pytest.approx(value, rel=0.006)


def test_exposure_of_a_co60_point_source_by_hand():
    # Collision air kerma rate: S Σ I_i E_i (μen/ρ)_i / (4π r²); μen/ρ of dry
    # air from NIST SRD 126: 0.02789 (1.0 MeV), 0.02666 (1.25), 0.02547 (1.5) cm²/g.
    mu = lambda e: (loglog(e, 1.0, 0.02789, 1.25, 0.02666) if e < 1.25
                    else loglog(e, 1.25, 0.02666, 1.5, 0.02547))
    fluence_energy = sum(i * e * mu(e) for e, i in ((1.173228, 0.9985), (1.332492, 0.999826)))
    kerma_gy_h = 3.7e10 * fluence_energy * 1.602176634e-13 * 1e3 / (4 * math.pi * 100.0**2) * 3600
    expected_r_h = kerma_gy_h / (33.97 * 2.58e-4)
    src = cv.Source.from_nuclide("Co60", "1 Ci", min_energy="100 keV")
    got = cv.dose(src, [], "1 m", response="exposure", unit="R/h").rate
    assert got == pytest.approx(expected_r_h, rel=0.003)
    assert got == pytest.approx(1.29, abs=0.02)   # 12.9 R cm²/(mCi h), the usual Γ for Co-60


def test_h10_of_cs137_with_barium_by_hand():
    src = cv.Source.from_nuclide("Cs137", "1 GBq", daughters=True, min_energy="600 keV")
    h = loglog(0.661657, 0.6, 3.44, 0.8, 4.38)                     # ICRP 74
    expected = 1e9 * 0.851 / (4 * math.pi * 1e4) * h * 1e-12 * 3600 * 1e6   # µSv/h at 1 m
    got = cv.dose(src, [], "1 m", response="H*(10)").rate
    assert got == pytest.approx(expected, rel=0.004)


def test_unit_and_response_must_agree_and_out_of_range_energies_are_named():
    src = cv.Source.photon("1 MeV", 1e6)
    with pytest.raises(ValueError, match="measures kerma"):
        cv.dose(src, [], "1 m", unit="uGy/h")
    assert cv.dose(src, [], "1 m", response="air kerma", unit="uGy/h").rate > 0
    with pytest.raises(ValueError, match="outside the photon H\\*\\(10\\) table"):
        cv.dose(cv.Source.photon("15 MeV"), [], "1 m", response="H*(10)")
    with pytest.raises(ValueError, match="effective dose only"):
        cv.dose(cv.Source.dt(1.0), ["10 cm concrete"], response="H*(10)", coupled=True)
    with pytest.raises(ValueError, match="thicker than the distance"):
        cv.dose(src, ["2 m concrete"], "1 m")


def test_distance_gap_position_does_not_change_the_uncollided_dose():
    src = cv.Source.from_nuclide("Co60", "1 Ci")
    a = cv.dose(src, ["5 cm lead"], "1 m")
    b = cv.dose(src, ["5 cm lead"], "1 m", gap="inside")
    assert a.rate == pytest.approx(b.rate, rel=1e-14)


# -- solver ------------------------------------------------------------------------
def scan_crossing(curve, target):
    """The thickness where a brute-force scan crosses the target (log-linear)."""
    r = np.log(curve.rate) - math.log(target)
    k = int(np.nonzero(r <= 0)[0][0])
    t0, t1, f0, f1 = curve.thickness_cm[k - 1], curve.thickness_cm[k], r[k - 1], r[k]
    return t0 + (t1 - t0) * f0 / (f0 - f1)


def test_solve_thickness_lead_matches_a_scan():
    src = cv.Source.from_nuclide("Co60", "1 Ci")
    sol = cv.solve_thickness(src, ["2 cm steel", "lead"], 1, "10 uSv/h", distance="1 m")
    scan = cv.dose_curve(src, ["2 cm steel", "lead"], 1, np.linspace(0, 30, 30001), distance="1 m")
    assert sol.thickness_cm == pytest.approx(scan_crossing(scan, 10.0), abs=2e-4)
    assert sol.rate == pytest.approx(10.0, rel=1e-5)


def test_solve_thickness_dt_concrete_coupled_matches_a_scan():
    src = cv.Source.dt("1e10/s")
    sol = cv.solve_thickness(src, ["concrete"], 0, "10 uSv/h", distance="3 m", coupled=True)
    scan = cv.dose_curve(src, ["concrete"], 0, np.arange(96.0, 106.0, 0.05), distance="3 m",
                         coupled=True)
    assert sol.thickness_cm == pytest.approx(scan_crossing(scan, 10.0), abs=2e-3)
    assert sol.rate == pytest.approx(10.0, rel=1e-4)
    neutron_only = cv.solve_thickness(src, ["concrete"], 0, "10 uSv/h", distance="3 m")
    assert neutron_only.thickness_cm < sol.thickness_cm     # secondary photons need more


def test_solve_thickness_edge_cases():
    src = cv.Source.photon("662 keV", 1e3)
    assert cv.solve_thickness(src, ["lead"], 0, "10 uSv/h", distance="1 m").thickness_cm == 0.0
    with pytest.raises(ValueError, match="not reached"):
        cv.solve_thickness(cv.Source.photon("1 MeV", 1e15), ["air"], 0, "1 nSv/h",
                           distance="2 m")
    with pytest.raises(ValueError, match="measures kerma"):
        cv.solve_thickness(src, ["lead"], 0, "1 uGy/h")


# -- materials -----------------------------------------------------------------------
def test_named_materials_carry_pnnl_compositions():
    # PNNL-15870 Rev. 1, "Concrete, Ordinary (NIST)": 2.30 g/cm³, weight
    # fractions O 0.574930, Si 0.304627, H 0.022100, Ca 0.042951
    m = cv.material("Concrete, Ordinary (NIST)")
    by_element = {}
    for k, v in m.nuclide_mass_fractions().items():
        sym = k.rstrip("0123456789")
        by_element[sym] = by_element.get(sym, 0.0) + v
    assert m.density == 2.3
    for sym, w in (("O", 0.574930), ("Si", 0.304627), ("H", 0.022100), ("Ca", 0.042951)):
        assert by_element[sym] == pytest.approx(w, rel=2e-4)
    assert cv.material("LEAD").density == 11.35
    assert cv.material("Lead", density=11.0).density == 11.0


def test_every_alias_and_library_entry_resolves():
    from corvex import materials
    for alias, target in materials.ALIASES.items():
        got = materials.material(alias)
        assert (got is None) == (target is None), alias
    for name in materials.names()[::37]:
        materials.material(name).nuclide_mass_fractions()


def test_unknown_material_suggests_and_search_finds():
    with pytest.raises(KeyError, match="did you mean.*Concrete"):
        cv.material("concret ordinary")
    hits = cv.search_materials("concrete")
    assert "Concrete, Ordinary (NIST)" in hits and len(hits) >= 20
    assert cv.search_materials("polyethylene borated")[0] == "Polyethylene, Borated"


def test_layers_read_text_pairs_and_core_layers():
    lay = cv.layers(["5 cm lead", ("2 in", "ss304"), cx.Layer(3.0), "10 cm H2O@1.0", "concrete"])
    assert [x.thickness_cm for x in lay] == [5.0, 5.08, 3.0, 10.0, None]
    assert lay[2].material is None and lay[3].material.density == 1.0
