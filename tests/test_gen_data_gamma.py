"""Generator-side checks of the continuum photon spectra (tools/gen_data/
photon_grid.py and the size reduction in gamma.py): what the coupled dose
integrates must keep each spectrum's photon number and energy, and blending
two stored spectra must stay a probability density."""
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from tools.gen_data import gamma as gm, photon_grid as pg  # noqa: E402

# (energies, densities, exact mean photon energy under the run-time rule)
SPECTRA = {
    # flat from 0.2 to 3 MeV (constant values interpolate exactly)
    "flat": ([2e5, 3e6], [1.0, 1.0], 1.6e6),
    # rising linearly from 0 eV (linear rule from a zero): p = 2x/E^2, mean 2E/3
    "ramp": ([0.0, 1e6], [0.0, 2e-12], 2e6 / 3),
    # a histogram step spectrum as stage 2 stores it (repeated energies)
    "steps": ([1e5, 1e6, 1e6, 4e6, 4e6, 5e6], [1.0, 1.0, 0.5, 0.5, 2.0, 2.0],
              None),
    # a peak narrower than one grid bin
    "narrow": ([0.0, 846000.0, 847000.0, 848000.0, 2e7], [0.0, 0.0, 1.0, 0.0, 0.0], 847000.0),
}


def step_mean(x, p):
    x, p = np.asarray(x), np.asarray(p)
    w = np.diff(x) * p[:-1]
    keep = np.diff(x) > 0
    # each flat step contributes its probability at its centre
    mids = 0.5 * (x[1:] + x[:-1])
    return float(np.sum((w * mids)[keep]) / np.sum(w[keep]))


@pytest.mark.parametrize("name", SPECTRA)
def test_mapping_keeps_probability_and_mean_energy(name):
    x, p, mean = SPECTRA[name]
    if mean is None:
        mean = step_mean(x, p)
    dens = pg.map_spectrum(x, p)
    assert np.all(dens >= 0)
    prob, m = pg.trapezoid_moments(pg.GRID, dens)
    assert prob == pytest.approx(1.0, abs=1e-12)
    # exact against the quadrature the mapping deposits ...
    e, w = pg.samples(x, p)
    assert m == pytest.approx(float(np.sum(e * w)), rel=1e-12)
    # ... and against the spectrum's true mean (midpoint quadrature error only)
    assert m == pytest.approx(mean, rel=1e-3)


def test_spectra_of_a_reaction_share_their_start_node():
    a = pg.map_spectrum([1e5, 2e6], [1.0, 1.0])
    b = pg.map_spectrum([1e6, 8e6], [1.0, 1.0])
    stored = pg.trim([(1e6, a), (2e7, b)])
    (_, s_a, d_a), (_, s_b, d_b) = stored
    assert s_a == s_b
    assert d_a[0] == 0.0 and d_b[0] == 0.0      # the zero node below the lowest support
    assert d_a[-1] == 0.0 and d_b[-1] == 0.0    # each ends on a zero node
    # the lookup blends on the longer grid, reading the shorter as 0 past its end:
    n = max(len(d_a), len(d_b))
    pad = lambda d: np.concatenate([d, np.zeros(n - len(d))])  # noqa: E731
    grid = pg.GRID[s_a:s_a + n]
    for f in (0.0, 0.3, 1.0):
        prob, _ = pg.trapezoid_moments(grid, pad(d_a) + f * (pad(d_b) - pad(d_a)))
        assert prob == pytest.approx(1.0, abs=1e-12)


def test_energy_conserving_line_merge():
    xg = np.geomspace(1e6, 2e7, 40)
    rng = np.random.default_rng(3)
    E = np.array([1.000e6, 1.001e6, 1.002e6, 2.0e6])
    P = rng.uniform(0.1, 1.0, (4, len(xg)))
    P[2, :10] = 0.0            # a line with a later threshold is not merged with the others
    du = np.diff(np.log(xg))
    Em, Pm, shift, members = gm._merge_lines_energy(E, P, du, 0.01)
    assert len(Em) == 3
    assert members == [(1.000e6, 1.001e6), (1.002e6,), (2.0e6,)]
    assert np.allclose((Em[:, None] * Pm).sum(axis=0), (E[:, None] * P).sum(axis=0), rtol=1e-14)
    assert np.all(np.diff(Em) > 0)
    # no line moves by more than the window, and the reported shift is the largest move
    moves = [min(abs(em - e) / e for em in Em) for e in E]
    assert max(moves) <= 0.01 and shift == pytest.approx(max(moves), rel=1e-12)
    # lines farther apart than the window stay where they are
    Em2, _, shift2, _ = gm._merge_lines_energy(E, P, du, 0.0005)
    assert len(Em2) == 4 and np.array_equal(Em2, E) and shift2 == 0.0


def test_merging_merged_lines_keeps_every_evaluated_line_within_the_window():
    # Stage 2 merges 1.000 and 1.004 MeV (0.4 %); the size reduction merging
    # again within 0.5 % of the merged line used to take 1.0065 MeV along,
    # 0.65 % from the 1.000 MeV line it already carried.
    xg = np.geomspace(1e6, 2e7, 30)
    du = np.diff(np.log(xg))
    P = np.ones((3, len(xg)))
    E = np.array([1.000e6, 1.004e6, 1.0065e6])
    E1, P1, shift1, m1 = gm._merge_lines_energy(E[:2], P[:2], du, 0.005)
    assert m1 == [(1.000e6, 1.004e6)] and shift1 <= 0.005
    E2 = np.concatenate([E1, E[2:]])
    P2 = np.vstack([P1, P[2:]])
    Em, _, shift, members = gm._merge_lines_energy(E2, P2, du, 0.005, m1 + [(1.0065e6,)])
    assert len(Em) == 2 and shift <= 0.005
    for em, ms in zip(Em, members):
        assert all(abs(em / e - 1) <= 0.005 for e in ms)


def test_each_strong_line_is_held_on_its_own():
    # Two lines whose errors cancel in the weighted sum (one resonance-shaped,
    # one its mirror image) plus a large continuum: the sum criterion of stage
    # 2 keeps two nodes, the per-line criterion the shape of each line.
    x = np.geomspace(1e3, 1e4, 201)
    bump = 1.0 + 0.3 * np.exp(-0.5 * ((np.log(x) - np.log(3e3)) / 0.2) ** 2)
    E = np.array([1e6, 2e6])
    P = np.vstack([bump, (2.6 - bump) / 2])          # E_k P_k sums to a constant
    S = (E[:, None] * P).sum(axis=0) + 20 * E[1]    # lines 10 % of the total
    W = E[:, None] * np.ones_like(P)
    tol = gm.LINE_TOL * S
    sum_only = gm._thin_weighted(x, P, W, tol)
    assert list(sum_only) == [0, 200]
    held = E[:, None] * P >= 0.01 * S[None, :]
    row_tol = np.where(held, gm.LINE_EACH_TOL * P, np.inf)
    ia = gm._thin_weighted(x, P, W, tol, row_tol)
    approx = np.array([np.interp(np.log(x), np.log(x[ia]), np.log(p[ia])) for p in P])
    assert np.all(np.abs(np.exp(approx) / P - 1) <= gm.LINE_EACH_TOL * (1 + 1e-9))


def test_proportional_lines_share_one_stored_row():
    rng = np.random.default_rng(5)
    shape = rng.uniform(0.1, 2.0, 30)
    P = np.array([shape, 0.25 * shape, shape * (1 + 1e-3 * rng.standard_normal(30)), 3.0 * shape])
    P[3, :5] = 0.0            # a later threshold: its own row
    reps, assign = gm.shared_rows(P)
    assert len(reps) == 3
    assert [a[0] for a in assign] == [0, 0, 1, 2]
    for k, (r, c) in enumerate(assign):
        f, _, row = reps[r]
        assert np.allclose(c * row, P[k, f:], rtol=gm.SHARE_RTOL)


def test_spectrum_selection_keeps_what_blending_cannot_give():
    e = np.linspace(1e6, 2e7, 20)
    linear = 1e6 + 0.1 * e
    assert gm.select_spectra(linear, e, 1e-3) == [0, 19]
    kinked = np.where(e < 1e7, linear, linear + 0.05 * (e - 1e7))
    kept = gm.select_spectra(kinked, e, 1e-3)
    k = int(np.searchsorted(e, 1e7))
    assert kept[0] == 0 and kept[-1] == 19 and any(abs(i - k) <= 1 for i in kept)
    # every left-out mean is reproduced by the blend of its kept neighbours
    approx = np.interp(e, e[kept], kinked[kept])
    assert np.all(np.abs(approx - kinked) <= 1e-3 * kinked)
