"""corvex.buildup: the GP form, the layer rules, the fallbacks, and the shipped
factors against fresh OpenMC runs.

The OpenMC cases re-run one library case per material family (light: water;
medium: iron; heavy: lead) with another seed, analog, in a sphere just large
enough for the depth scored, on the test library of the bridge tests
(``$CORVEX_TEST_OPENMC_LIBRARY``; iron and lead are added to it on first use).
They skip where OpenMC cannot run, unless ``CORVEX_REQUIRE_OPENMC=1``.
"""

from __future__ import annotations

import math
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import corvex as cv
from corvex import buildup as bu

ROOT = Path(__file__).resolve().parents[1]


# -- the GP form -----------------------------------------------------------------------
@pytest.mark.parametrize("coeffs, x, expected", [
    # K = 1 everywhere (c = 1, a = 0, d = 0): B = 1 + (b - 1) x
    ((2.0, 1.0, 0.0, 14.0, 0.0), 7.0, 8.0),
    ((1.3, 1.0, 0.0, 14.0, 0.0), 0.5, 1.15),
    # K = 2: B = 1 + (b - 1)(2^x - 1)
    ((1.5, 2.0, 0.0, 14.0, 0.0), 3.0, 4.5),
    # K = 0.5: saturates at 1 + (b - 1)/(1 - K) = 1 + 2 (b - 1)
    ((3.0, 0.5, 0.0, 14.0, 0.0), 60.0, 5.0),
    # whatever K, B(1) = b and B(0) = 1
    ((2.7, 0.8, 0.3, 12.0, -0.1), 1.0, 2.7),
    ((2.7, 0.8, 0.3, 12.0, -0.1), 0.0, 1.0),
])
def test_gp_form_against_hand_values(coeffs, x, expected):
    assert bu.gp(x, *coeffs) == pytest.approx(expected, rel=1e-9)


def test_gp_tanh_term_switches_on_around_2X():
    # the tanh term rises from 0 at x = 0 to 1 far beyond 2X; at x = 2X it is
    # -tanh(-2)/(1 - tanh(-2)) = 0.4910
    b, c, a, X, d = 2.0, 1.0, 0.0, 10.0, 0.2
    k = 1.0 + 0.2 * (-math.tanh(-2.0)) / (1.0 - math.tanh(-2.0))
    assert bu.gp(20.0, b, c, a, X, d) == pytest.approx(1 + (k ** 20 - 1) / (k - 1), rel=1e-12)


# -- the shipped library ------------------------------------------------------------------
def test_water_1mev_exposure_lies_near_the_published_gp_values():
    # exposure build-up of water at 1 MeV from the standard's GP coefficients
    # (mu without coherent scattering, which is 0.08 % of mu here; the rest of the
    # difference is data, response and Monte Carlo noise). At 20 mfp our own
    # Monte Carlo is good to about 5 % (one standard deviation), so the
    # comparison there allows 10 %.
    x = np.array([1, 2, 4, 7, 10, 20])
    published = np.array([2.1, 3.6, 7.6, 15.8, 26.4, 73.5])
    allowed = np.array([0.05, 0.05, 0.05, 0.05, 0.05, 0.10])
    ours = bu.factor("water", 1e6, x, response="exposure")
    assert np.all(np.abs(ours / published - 1) < allowed), ours / published


def test_names_compositions_and_densities_find_the_same_entry():
    ref = bu.factor("water", "662 keV", 3.0)
    assert bu.factor("Water, Liquid", 662e3, 3.0) == ref
    assert bu.factor(cv.material("water", 0.5), 662e3, 3.0) == ref      # density does not enter


def test_a_material_outside_the_library_takes_the_nearest_effective_z_with_a_warning():
    with pytest.warns(bu.BuildupWarning, match="iron's"):
        b = bu.factor("Copper", 1e6, 2.0)
    assert b == bu.factor("iron", 1e6, 2.0)


def test_energies_between_grid_points_interpolate_log_log_in_b_minus_1():
    lo, hi = 0.5e6, 0.6e6
    e = math.sqrt(lo * hi)
    b_lo, b_hi, b_mid = (bu.factor("iron", v, 4.0) for v in (lo, hi, e))
    assert b_mid - 1 == pytest.approx(math.sqrt((b_lo - 1) * (b_hi - 1)), rel=1e-9)


def test_finite_sphere_factors_fall_below_the_infinite_medium_where_backscatter_matters():
    # At the surface of a sphere with vacuum beyond nothing scatters back
    # from outside: in water the factor falls well below the infinite
    # medium's, in lead (absorbing, little backscatter) only a little.
    x = np.array([1e-3, 1.0, 4.0])
    ratio_w = bu.factor("water", 1e6, x, medium="finite") / bu.factor("water", 1e6, x)
    ratio_pb = bu.factor("lead", 1e6, x, medium="finite") / bu.factor("lead", 1e6, x)
    assert ratio_w[0] == pytest.approx(1.0, abs=1e-3)
    assert 0.6 < ratio_w[2] < ratio_w[1] < 0.95
    assert np.all(ratio_pb[1:] > 0.9) and np.all(ratio_pb[1:] < 1.05)
    with pytest.warns(bu.BuildupWarning, match="held at their value"):
        bu.factor("water", 1e6, 15.0, medium="finite")
    with pytest.raises(ValueError, match="unknown medium"):
        bu.factor("water", 1e6, 2.0, medium="slab")


def test_depth_beyond_the_fit_warns_and_far_beyond_is_quiet():
    with pytest.warns(bu.BuildupWarning, match="beyond the fitted range"):
        bu.factor("lead", 1e6, 45.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert np.isfinite(bu.factor("lead", 1e6, 500.0))
    with pytest.raises(ValueError, match=">= 0"):
        bu.factor("lead", 1e6, -1.0)


# -- layer rules ---------------------------------------------------------------------------
def _provider_b(rule, shield, energy=1e6):
    lay = cv.layers(shield)
    tau = np.array([[[cv.attenuation_coefficient(layer.material, energy) * layer.thickness_cm]
                     for layer in lay]])
    return float(bu.provider(rule).factor("photon", np.array([energy]), lay, tau,
                                          cv.response("effective"))[0, 0]), tau[0, :, 0]


def test_layer_rules_against_the_single_material_factors():
    shield = ["10 cm water", "2 cm lead"]
    t = _provider_b("last", shield)[1]
    total = t.sum()
    w = lambda x: bu.factor("water", 1e6, x)          # noqa: E731
    pb = lambda x: bu.factor("lead", 1e6, x)          # noqa: E731
    assert _provider_b("last", shield)[0] == pytest.approx(pb(total), rel=1e-12)
    assert _provider_b("max", shield)[0] == pytest.approx(max(w(total), pb(total)), rel=1e-12)
    assert _provider_b("broder", shield)[0] == pytest.approx(
        w(t[0]) + pb(total) - pb(t[0]), rel=1e-12)
    # one material split in two layers is one layer for every rule, voids are skipped
    one = _provider_b("last", ["6 cm iron"])[0]
    for rule in bu.RULES:
        assert _provider_b(rule, ["2 cm iron", "1 cm void", "4 cm iron"])[0] == \
            pytest.approx(one, rel=1e-12)


def test_dose_with_the_library_applies_it_per_line():
    co = cv.Source.from_nuclide("Co60", "1 Ci")
    res = cv.dose(co, ["10 cm iron"], "1 m", buildup="auto")
    keep = co.energies_ev >= 1e4            # the dose leaves out X-rays below its table
    lines, rates = co.energies_ev[keep], co.rates[keep]
    mu = cv.attenuation_coefficient("iron", lines)
    b = bu.factor("iron", lines, mu * 10.0)
    h = cv.responses.coefficients(cv.response("effective"), "photon", lines)
    w = rates * np.exp(-mu * 10.0) * h
    assert res.rate / res.uncollided == pytest.approx(float((w * b).sum() / w.sum()), rel=1e-9)


# -- against OpenMC ---------------------------------------------------------------------------
from openmc_support import HAVE_OPENMC, need as _need, test_library  # noqa: E402


@pytest.fixture(scope="module")
def omc_library():
    return test_library([cv.material(m) for m in ("water", "iron", "lead")])


@pytest.mark.parametrize("material, energy_mev, depth", [
    # lead at 100 keV: just above the K edge, where the K x-rays carry the
    # build-up (the runs whose windows follow the fluorescence photons)
    ("water", 1.0, 2), ("iron", 0.5, 3), ("lead", 1.0, 2), ("lead", 0.1, 4),
])
def test_openmc_rerun_lands_on_the_shipped_factor(omc_library, tmp_path, material,
                                                  energy_mev, depth):
    sys.path.insert(0, str(ROOT / "tools"))
    try:
        import gen_buildup as gen
    finally:
        sys.path.remove(str(ROOT / "tools"))
    rec = gen.run_case(material, energy_mev, str(omc_library.cross_sections), tmp_path,
                       particles=20000, seed=99, depths=(depth,), margin=5.0, windows=False)
    mc = rec["factors"]["effective-AP"]
    shipped = bu.factor(material, energy_mev * 1e6, depth)
    # the shipped factor's own uncertainty: its Monte Carlo standard deviation
    # at that depth and the fit's rms residual
    entry = bu.library()["materials"][material]
    i = entry["energies_mev"].index(energy_mev)
    j = bu.library()["depths_mfp"].index(depth)
    lib_mc = entry["mc"]["effective-AP"][i]
    fit = entry["fits"]["effective-AP"][i]
    sd_lib = math.hypot(lib_mc["sd"][j], fit["rms"] * shipped)
    sd = math.hypot(mc["sd"][0], sd_lib)
    assert abs(mc["B"][0] - shipped) < 3 * sd, (mc["B"][0], mc["sd"][0], shipped, sd_lib)


@pytest.mark.parametrize("material, energy_mev, depth", [("water", 0.5, 2), ("iron", 1.0, 4)])
def test_openmc_finite_sphere_rerun_lands_on_the_shipped_factor(omc_library, tmp_path,
                                                                material, energy_mev, depth):
    sys.path.insert(0, str(ROOT / "tools"))
    try:
        import gen_buildup as gen
    finally:
        sys.path.remove(str(ROOT / "tools"))
    rec = gen.finite_case(material, energy_mev, depth, str(omc_library.cross_sections),
                          tmp_path, histories=40000, seed=98)
    mc = rec["factors"]["effective-AP"]
    shipped = bu.factor(material, energy_mev * 1e6, depth, medium="finite")
    fin = bu.library()["materials"][material]["finite"]
    i = fin["energies_mev"].index(energy_mev)
    j = fin["depths_mfp"].index(depth)
    rel_lib = fin["ratio_sd"]["effective-AP"][i][j] / fin["ratio"]["effective-AP"][i][j]
    sd = math.hypot(mc["sd"], rel_lib * shipped)
    assert abs(mc["B"] - shipped) < 3 * sd, (mc["B"], mc["sd"], shipped)
