"""Generator-side checks of the table thinning (tools/gen_data/thin.py) and of
the resonance averaging that keeps the windows (removal_windows.py).

The thinning must use exactly the module's interpolation rule, or the 1 %
(0.1 % for photons) promise of the tables would not hold at run time.
"""
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from tools.gen_data import removal_windows as rw, thin as th  # noqa: E402


def test_interp_rule_matches_runtime_cases():
    x = 3.1622776601683795
    assert th.interp(1.0, 1.0, 10.0, 100.0, x) == pytest.approx(10.0, rel=1e-14)
    assert th.interp(1.0, 0.0, 10.0, 100.0, x) == pytest.approx(24.0253, abs=1e-4)
    # repeated energy: the upper side is used at the jump
    g = np.array([28e6, 3e7, 3e7, 34e6])
    v = np.array([1.0149, 0.97908, 0.97906, 0.92809])
    assert th.evaluate(g, v, [3e7])[0] == 0.97906
    assert np.isnan(th.evaluate(g, v, [np.nextafter(34e6, np.inf)])[0])


@pytest.mark.parametrize("rtol", [0.01, 0.001])
def test_thin_reproduces_every_point_and_keeps_jumps(rtol):
    rng = np.random.default_rng(7)
    x = np.sort(np.concatenate([np.logspace(-5, 7, 3000), [1e3, 1e3]]))
    # a 1/v background, resonances, a zero region and a jump at 1 keV
    y = 10.0 / np.sqrt(x) + 5.0 / (1.0 + ((x - 200.0) / 3.0) ** 2)
    y = y * (1 + 0.001 * rng.standard_normal(len(x)))
    y[(x > 1e5) & (x < 2e5)] = 0.0
    j = np.nonzero(x == 1e3)[0]
    y[j[1]:] *= 2.0
    xt, yt = th.thin(x, y, rtol, 1e-12)
    assert len(xt) < len(x) / 2
    assert th.max_rel_dev(xt, yt, x, y, 1e-12) <= rtol * (1 + 1e-9)
    assert np.sum(xt == 1e3) == 2  # the jump survives as a repeated energy
    assert xt[0] == x[0] and xt[-1] == x[-1]


def test_average_below_preserves_lethargy_integral():
    x = np.logspace(-5, 6, 20001)
    y = 3.0 + np.sin(np.log(x) * 40.0) ** 2 * 100.0 / (1 + x / 1e3)
    ea = 1e4
    xa, ya = th.average_below(x, y, ea, per_decade=50)
    # equal-lethargy bins: the mean over the averaged range is kept
    below = x <= ea
    ref = np.trapezoid(y[below], np.log(x[below])) / np.log(ea / x[0])
    inner = (xa > x[0]) & (xa < ea)
    assert np.mean(ya[inner]) == pytest.approx(ref, rel=2e-3)
    # above the averaging energy the data are untouched, with a step at ea
    assert np.array_equal(xa[xa > ea], x[x > ea])
    assert np.sum(xa == ea) == 2


# ---------------------------------------------------------------- windows


def _resonant(x):
    """A removal-like cross section: 4 b background, 60 narrow peaks between
    100 eV and 10 keV, a deep narrow window at 3 keV (a 500-fold dip, about
    1 % wide in energy) and a shallow 1.3-fold dip at 700 eV."""
    y = np.full_like(x, 4.0)
    for e0 in np.logspace(2, 4, 60):
        g = 0.002 * e0
        y += 40.0 * (g / 2) ** 2 / ((x - e0) ** 2 + (g / 2) ** 2)
    y *= 1.0 - (1.0 - 1.0 / 500.0) * np.exp(-0.5 * ((x - 3000.0) / 12.0) ** 2)
    y *= 1.0 - 0.3 * np.exp(-0.5 * ((x - 700.0) / 7.0) ** 2)
    return y


def _pointwise():
    x = np.unique(np.concatenate([np.logspace(-5, 7, 2000), np.logspace(2, 4.3, 60000)]))
    return x, _resonant(x)


def _piece_integrals(xt, yt, x, y, edges):
    """int sigma dE/E over consecutive edges: table under the run-time rule,
    pointwise data under their linear law."""
    return (np.diff(th.cumulative_integral(xt, yt, edges)),
            np.diff(th.cumulative_integral(x, y, edges, linear=True)))


def test_segment_integrals_are_exact_under_both_laws():
    # log-log: y = 2 (E/1)^1.5 from 1 to 4 -> int y/E dE = 2/1.5 (4^1.5 - 1)
    assert th.cumulative_integral([1.0, 4.0], [2.0, 16.0], [4.0])[0] == pytest.approx(2 / 1.5 * 7, rel=1e-13)
    # linear: y = E from 1 to 3 -> int 1 dE = 2; a zero value forces the linear rule
    assert th.cumulative_integral([1.0, 3.0], [1.0, 3.0], [3.0], linear=True)[0] == pytest.approx(2.0, rel=1e-13)
    assert th.cumulative_integral([1.0, 3.0], [0.0, 2.0], [3.0])[0] == pytest.approx(2.0 - np.log(3.0), rel=1e-13)
    # a jump costs nothing; the partial segment up to 2 of the linear y = E is 1
    assert th.cumulative_integral([1.0, 3.0, 3.0, 5.0], [1.0, 3.0, 9.0, 9.0], [2.0, 5.0], linear=True) == \
        pytest.approx([1.0, 2.0 + 9.0 * np.log(5 / 3)], rel=1e-13)


def test_averages_keep_the_lethargy_integral_of_every_bin():
    x, y = _pointwise()
    xa, ya, stretches = rw.average_between(x, y, 1e5, 200, np.zeros(len(x), bool))
    assert stretches == []
    e_top = th.ladder_edges(x[0], 1e5, 200)[-1]
    edges = th.ladder_edges(x[0], 1e5, 200)
    got, ref = _piece_integrals(xa, ya, x, y, edges)
    assert np.max(np.abs(got / ref - 1)) <= 1.01 * rw.AREA_RTOL
    # the bins are averaged (one point per bin, plus steps), the data above untouched
    assert np.sum(xa < e_top) < 3 * len(edges)
    assert np.array_equal(xa[xa > e_top], x[x > e_top])
    assert np.sum(xa == e_top) == 2


def test_windowed_table_keeps_deep_windows_and_averages_the_rest():
    x, y = _pointwise()
    # (bound 5: above the 3.75-fold contrast of a peak bin to its own troughs)
    ea, bound, rtol = 1e5, 5.0, 0.01
    xt, yt, stretches, worst, _ = rw.windowed_table(x, y, ea, 200, bound, rtol, 1e-9)
    e_top = th.ladder_edges(x[0], ea, 200)[-1]

    # The 3 keV window keeps its pointwise depth (within the 1 % thinning);
    # plain averages would fill it in.
    win = (x > 2900) & (x < 3100)
    got = th.evaluate(xt, yt, x[win])
    assert np.min(got) == pytest.approx(np.min(y[win]), rel=rtol)
    assert any(a <= 3000.0 <= b for a, b in stretches)
    xp, yp = th.average_below(x, y, ea, 200)
    assert np.min(th.evaluate(xp, yp, x[win])) > 10 * np.min(y[win])

    # One-sided bound below the averaging range's top, everywhere.
    below = x < e_top
    t = th.evaluate(xt, yt, x[below])
    assert np.all(t <= bound * y[below] * (1 + rtol) + 1e-9)
    assert worst <= bound * (1 + rtol)

    # The 1.3-fold dip is shallower than the bound: averaged, not kept.
    assert not any(a <= 700.0 <= b for a, b in stretches)

    # Peaks stay averaged: the table is far below the peak tops, yet every
    # 1/10-decade group keeps the 1/E-weighted integral of the analytic
    # function (fine quadrature in lethargy) within 1 % (where the pointwise
    # grid resolves the peaks, 10^2.1 to 10^4.2 eV).
    assert np.max(th.evaluate(xt, yt, x[(x > 1000) & (x < 2000)])) < 0.5 * np.max(y[(x > 1000) & (x < 2000)])
    edges = 10.0 ** (np.arange(21, 43) / 10)
    got = np.diff(th.cumulative_integral(xt, yt, edges))
    for k in range(len(edges) - 1):
        u = np.linspace(np.log(edges[k]), np.log(edges[k + 1]), 20001)
        ref = np.trapezoid(_resonant(np.exp(u)), u)
        assert got[k] == pytest.approx(ref, rel=0.01), edges[k]

    # Above the averaging energy the pointwise 1 % guarantee is untouched.
    assert th.max_rel_dev(xt, yt, x[x > ea], y[x > ea], 1e-9) <= rtol * (1 + 1e-9)


def test_average_between_cuts_bins_at_kept_stretches_and_keeps_jumps():
    x = np.array([1.0, 2.0, 3.0, 4.0, 4.0, 5.0, 6.0, 8.0, 20.0, 50.0])
    y = np.array([1.0, 3.0, 2.0, 1.0, 0.5, 2.0, 3.0, 4.0, 5.0, 6.0])
    keep = np.zeros(len(x), bool)
    keep[2:4] = True  # one side of the jump at 4 eV only
    xa, ya, stretches = rw.average_between(x, y, 10.0, 1, keep)
    # The jump is kept whole; the stretch runs from 3 to 4 eV. The pieces
    # [1, 3] and [4, 10] eV (10 eV: the ladder edge) each get one point,
    # joined log-log to their neighbours, the last one flat up to the edge,
    # where the table jumps to the data (linear between 8 and 20 eV).
    y10 = 4.0 + (10.0 - 8.0) / 12.0
    assert list(xa) == [1.0, np.sqrt(3.0), 3.0, 4.0, 4.0, np.sqrt(40.0), 10.0, 10.0, 20.0, 50.0]
    assert ya[[0, 2, 3, 4, 7, 8, 9]] == pytest.approx([1.0, 2.0, 1.0, 0.5, y10, 5.0, 6.0], rel=1e-14)
    assert ya[5] == ya[6]
    # Each piece holds the data's own int sigma dE/E (the joins to the kept
    # points included).
    for lo, hi in ((1.0, 3.0), (4.0, 10.0)):
        got, ref = _piece_integrals(xa, ya, x, y, [lo, hi])
        assert got[0] == pytest.approx(ref[0], rel=1.01 * rw.AREA_RTOL)

    # A stretch that reaches the last point below the top runs on into the
    # pointwise data above it: no averaged piece after it and no jump there.
    keep[6:8] = True
    xa, ya, stretches = rw.average_between(x, y, 10.0, 1, keep)
    assert stretches == [(3.0, 4.0), (6.0, 8.0)]
    assert list(xa) == [1.0, np.sqrt(3.0), 3.0, 4.0, 4.0, np.sqrt(24.0), 6.0, 8.0, 10.0, 20.0, 50.0]
    assert ya[[6, 7, 8]] == pytest.approx([3.0, 4.0, y10], rel=1e-14)
    got, ref = _piece_integrals(xa, ya, x, y, [4.0, 6.0])
    assert got[0] == pytest.approx(ref[0], rel=1.01 * rw.AREA_RTOL)


def test_large_contrast_between_pieces_is_a_step():
    # 1/E averages of 1 b and 10 b side by side: a step at the common edge
    x = np.array([1.0, 10.0, 10.0, 100.0, 1000.0])
    y = np.array([1.0, 1.0, 10.0, 10.0, 10.0])
    xa, ya, _ = rw.average_between(x, y, 100.0, 1, np.zeros(len(x), bool))
    assert list(xa) == [1.0, np.sqrt(10.0), 10.0, 10.0, np.sqrt(1000.0), 100.0, 100.0, 1000.0]
    assert ya == pytest.approx([1.0, 1.0, 1.0, 10.0, 10.0, 10.0, 10.0, 10.0], rel=1e-12)


def test_densified_table_holds_between_the_points():
    """A steep step of the pointwise data (Fe54 near 1.773 MeV: 1.14 b to
    2.83 b across 3.2 keV, linear between the two points). Kept as its two
    points, the log-log table misses the straight segment by 10 % in the
    middle; densified on the segment and thinned, it holds 1 % everywhere on
    the dense grid."""
    x = np.array([1.7686e6, 1.7713e6, 1.7716e6, 1.7726e6, 1.7758e6, 1.7775e6, 1.7798e6])
    y = np.array([1.0407, 1.1976, 1.0752, 1.1398, 2.8347, 2.2885, 2.1529])
    dev_plain, at = th.dense_deviation(x, y, x, y)
    assert dev_plain > 0.09 and 1.7726e6 < at < 1.7758e6
    xd, yd = th.densify(x, y, 0.001)
    assert np.allclose(th.linear_evaluate(x, y, xd), yd, rtol=1e-14, atol=0)  # on the data's own segments
    xt, yt = th.thin(xd, yd, 0.0089)
    assert th.dense_deviation(xt, yt, x, y)[0] <= 0.01
    # midway between dense points too (a fine grid, not only the quarter points)
    f = np.linspace(x[0], x[-1], 20001)
    assert np.max(np.abs(th.evaluate(xt, yt, f) / th.linear_evaluate(x, y, f) - 1)) <= 0.01


def test_group_deviation_sees_lost_area():
    # a table that joins a bin average to a deep minimum log-log loses area
    x = np.array([1.0, 10.0, 10.0, 100.0])
    y = np.array([5.0, 5.0, 0.05, 0.05])
    xt = np.array([1.0, 10.0 ** 0.5, 10.0, 100.0])
    yt = np.array([5.0, 5.0, 0.05, 0.05])
    dev, edges = th.group_deviation(xt, yt, x, y, 1.0, 100.0, per_decade=1)
    assert len(dev) == 2 and dev[0] < -0.3 and abs(dev[1]) < 1e-12
