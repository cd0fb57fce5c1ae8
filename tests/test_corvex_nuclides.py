"""The decay library against published decay data, and the chain arithmetic.

Reference values are written here with their source, never read back from the
library: line energies and emission probabilities from the Table of
Radionuclides of the Decay Data Evaluation Project (M.-M. Bé et al., BIPM-5,
Vols. 1-8; "DDEP") and from ENSDF, half-lives likewise. Tolerances are the
published uncertainties, widened where the two evaluations differ.
"""

import math

import numpy as np
import pytest

import corvex as cv
from corvex.nuclides import Inventory, canonical_name, equilibrium_daughters


def line(source_or_nuclide, energy_kev, tol_kev=0.05):
    """Photons per decay (or per second) of the line nearest energy_kev."""
    arr = (source_or_nuclide.photons() if hasattr(source_or_nuclide, "photons")
           else np.column_stack([source_or_nuclide.energies_ev, source_or_nuclide.rates]))
    near = np.abs(arr[:, 0] / 1e3 - energy_kev) <= tol_kev
    assert near.any(), f"no line within {tol_kev} keV of {energy_kev} keV"
    return arr[near, 0][0] / 1e3, arr[near, 1].sum()


# (nuclide, daughters, energy keV, photons per decay, tolerance, source)
LINES = [
    ("Co60", False, 1173.228, 0.9985, 0.0003, "DDEP Co-60: 1173.228(3) keV, 99.85(3) %"),
    ("Co60", False, 1332.492, 0.999826, 0.00006, "DDEP Co-60: 1332.492(4) keV, 99.9826(6) %"),
    ("Cs137", True, 661.657, 0.851, 0.003, "ENSDF A=137: 661.657(3) keV, 85.10(20) % per Cs-137 decay"),
    ("Am241", False, 59.5409, 0.3592, 0.0017, "DDEP Am-241: 59.5409(1) keV, 35.92(17) %"),
    ("I131", False, 364.490, 0.815, 0.008, "ENSDF A=131: 364.490(2) keV, 81.5(8) %"),
]


@pytest.mark.parametrize("name, daughters, e_kev, intensity, tol, ref", LINES)
def test_principal_lines_match_published_decay_data(name, daughters, e_kev, intensity, tol, ref):
    src = cv.Source.from_nuclide(name, 1.0, daughters=daughters)   # 1 Bq: rates are per decay
    e, i = line(src, e_kev)
    assert e == pytest.approx(e_kev, abs=0.01), ref
    assert i == pytest.approx(intensity, abs=tol), ref


@pytest.mark.parametrize("name, half_life_s, rel", [
    ("Co60", 1925.28 * 86400, 2e-4),        # DDEP: 1925.28(14) d
    ("Cs137", 30.08 * 3.15576e7, 3e-3),     # ENSDF: 30.08(9) y
    ("Am241", 432.6 * 3.15576e7, 2e-3),     # DDEP: 432.6(6) y
    ("I131", 8.0252 * 86400, 1e-3),         # DDEP: 8.0252(6) d
    ("Ba137m", 2.552 * 60, 2e-3),           # ENSDF: 2.552(1) min
])
def test_half_lives(name, half_life_s, rel):
    assert cv.nuclide(name).half_life_s == pytest.approx(half_life_s, rel=rel)


def test_cs137_alone_has_no_662_kev_line_and_daughters_bring_it():
    assert not np.any(np.abs(cv.Source.from_nuclide("Cs137", 1.0).energies_ev - 661657) < 50)
    ratio = equilibrium_daughters("Cs137")
    # branching to Ba137m 94.7 % (ENSDF), λ_d/(λ_d - λ_p) = 1 to 1e-8
    assert list(ratio) == ["Ba137m"] and ratio["Ba137m"] == pytest.approx(0.947, abs=0.002)


def test_transient_equilibrium_ratio_mo99_tc99m():
    # Bateman: A_d/A_p = BR * T_p / (T_p - T_d); written from the library's own
    # half-lives and branching, the check is the chain walk and the formula.
    mo, tc = cv.nuclide("Mo99"), cv.nuclide("Tc99m")
    br = sum(b for d, b, _ in mo.branches if d == "Tc99m")
    expected = br * mo.half_life_s / (mo.half_life_s - tc.half_life_s)
    assert equilibrium_daughters("Mo99")["Tc99m"] == pytest.approx(expected, rel=1e-12)
    assert 0.85 < expected < 0.97   # about 0.96: 87.6 % branching times 1.1


def test_bateman_ingrowth_reaches_the_equilibrium_ratio_and_follows_the_parent():
    inv = Inventory({"Mo99": "1 Ci"})
    late = inv.decay("10 d").activities
    assert late["Tc99m"] / late["Mo99"] == pytest.approx(equilibrium_daughters("Mo99")["Tc99m"],
                                                         rel=1e-4)
    lam = cv.nuclide("Mo99").decay_constant
    assert late["Mo99"] == pytest.approx(3.7e10 * math.exp(-lam * 864000), rel=1e-12)
    # just after t = 0 the daughter has barely grown: A_d ≈ BR λ_d A_p t
    early = inv.decay("1 s").activities
    br = sum(b for d, b, _ in cv.nuclide("Mo99").branches if d == "Tc99m")
    assert early["Tc99m"] == pytest.approx(br * cv.nuclide("Tc99m").decay_constant * 3.7e10, rel=1e-3)


def test_decay_time_scales_every_line():
    a = cv.Source.from_nuclide("Co60", "1 Ci")
    b = cv.Source.from_nuclide("Co60", "1 Ci", decay_time="1925.28 d")
    assert b.strength == pytest.approx(a.strength / 2, rel=2e-4)


def test_inventory_makes_one_source_with_absolute_rates():
    src = cv.Source.from_inventory({"Co60": "1 Ci", "Am241": "2 GBq"})
    _, co = line(src, 1332.492)
    _, am = line(src, 59.5409)
    assert co == pytest.approx(3.7e10 * 0.999826, rel=1e-4)
    assert am == pytest.approx(2e9 * 0.3592, rel=0.005)
    assert src.strength == pytest.approx(sum(r for _, r in src.lines))


def test_to_core_weights_are_relative_and_strength_is_absolute():
    src = cv.Source.from_nuclide("Co60", "1 Ci")
    core = src.to_core()
    weights = [w for _, w in core.energy]
    assert sum(weights) == pytest.approx(1.0, rel=1e-12)
    assert src.strength == pytest.approx(3.7e10 * cv.nuclide("Co60").photons_per_decay)


@pytest.mark.parametrize("text, canon", [("Co-60", "Co60"), ("co60", "Co60"), ("60Co", "Co60"),
                                         ("Ba-137m", "Ba137m"), ("Ba137m1", "Ba137m"),
                                         ("Ba137_m1", "Ba137m"), ("tc99m", "Tc99m"),
                                         ("Sb126m2", "Sb126m2")])
def test_names_are_read_leniently(text, canon):
    assert canonical_name(text) == canon


def test_unknown_nuclide_suggests_names():
    with pytest.raises(KeyError, match="did you mean"):
        cv.nuclide("Co61m")
    with pytest.raises(KeyError, match="stable"):
        cv.nuclide("Fe56")


def test_cf252_neutron_yield_per_microgram():
    # 2.314e6 n/s per µg (Martin, Knauer, Balo, Appl. Radiat. Isot. 53 (2000) 785)
    src = cv.Source.cf252(mass="1 ug")
    assert src.strength == pytest.approx(2.314e6, rel=0.01)
    # Watt a = 1.025 MeV, b = 2.926 /MeV: mean 3a/2 + a²b/4 = 2.306 MeV
    assert src.mean_energy_ev == pytest.approx(2.306e6, rel=0.002)


def test_fusion_sources():
    assert cv.Source.dt("1e10/s").energies_ev[0] == 14.1e6
    assert cv.Source.dd("1e8 n/s").strength == 1e8
