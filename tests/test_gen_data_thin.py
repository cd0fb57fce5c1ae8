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


def test_average_between_without_windows_is_plain_averaging():
    x, y = _pointwise()
    xa, ya = th.average_below(x, y, 1e5, 200)
    xb, yb, stretches = rw.average_between(x, y, 1e5, 200, np.zeros(len(x), bool))
    assert stretches == [] and np.array_equal(xa, xb) and np.array_equal(ya, yb)


def test_windowed_table_keeps_deep_windows_and_averages_the_rest():
    x, y = _pointwise()
    ea, bound, rtol = 1e5, 2.0, 0.01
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

    # Peaks stay averaged: the table is far below the peak tops, and a
    # ladder bin away from the windows carries the 1/E (equal-lethargy)
    # average of the pointwise data at its centre (quadrature of the
    # analytic function on a fine lethargy grid).
    assert np.max(th.evaluate(xt, yt, x[(x > 1000) & (x < 2000)])) < 0.5 * np.max(y[(x > 1000) & (x < 2000)])
    k = 3 * 200 + 30  # bin [10^(3.15), 10^(3.155)] eV
    lo, hi = 10 ** (k / 200), 10 ** ((k + 1) / 200)
    assert not any(a < hi and b > lo for a, b in stretches)
    u = np.linspace(np.log(lo), np.log(hi), 200001)
    ref = np.trapezoid(_resonant(np.exp(u)), u) / (u[-1] - u[0])
    assert th.evaluate(xt, yt, [np.sqrt(lo * hi)])[0] == pytest.approx(ref, rel=rtol)

    # Above the averaging energy the pointwise 1 % guarantee is untouched.
    assert th.max_rel_dev(xt, yt, x[x > ea], y[x > ea], 1e-9) <= rtol * (1 + 1e-9)


def test_average_between_cuts_bins_at_kept_stretches_and_keeps_jumps():
    x = np.array([1.0, 2.0, 3.0, 4.0, 4.0, 5.0, 6.0, 8.0, 20.0, 50.0])
    y = np.array([1.0, 3.0, 2.0, 1.0, 0.5, 2.0, 3.0, 4.0, 5.0, 6.0])
    keep = np.zeros(len(x), bool)
    keep[2:4] = True  # one side of the jump at 4 eV only
    xa, ya, stretches = rw.average_between(x, y, 10.0, 1, keep)
    # The jump is kept whole; the stretch runs from 3 to 4 eV.
    assert stretches == [(3.0, 4.0)]
    assert np.sum(xa == 4.0) == 2
    # The pieces [1, 3] and [4, 10] eV (10 eV: the ladder edge) carry their
    # own 1/E averages, the trapezoid rule in lethargy over the data points
    # (the value at 10 eV interpolated log-log between 8 and 20 eV).
    y10 = 4.0 * (5.0 / 4.0) ** (np.log(10 / 8) / np.log(20 / 8))
    a13 = (0.5 * (1 + 3) * np.log(2) + 0.5 * (3 + 2) * np.log(1.5)) / np.log(3)
    a410 = (0.5 * (0.5 + 2) * np.log(5 / 4) + 0.5 * (2 + 3) * np.log(6 / 5)
            + 0.5 * (3 + 4) * np.log(8 / 6) + 0.5 * (4 + y10) * np.log(10 / 8)) / np.log(10 / 4)
    expect_x = [1.0, np.sqrt(3.0), 3.0, 4.0, 4.0, np.sqrt(40.0), 10.0, 10.0, 20.0, 50.0]
    expect_y = [1.0, a13, 2.0, 1.0, 0.5, a410, a410, y10, 5.0, 6.0]
    assert xa == pytest.approx(expect_x, rel=1e-14)
    assert ya == pytest.approx(expect_y, rel=1e-12)

    # A stretch that reaches the last point below the top runs on into the
    # pointwise data above it: no averaged piece after it and no jump.
    keep[6:8] = True
    xa, ya, stretches = rw.average_between(x, y, 10.0, 1, keep)
    assert stretches == [(3.0, 4.0), (6.0, 8.0)]
    a46 = (0.5 * (0.5 + 2) * np.log(5 / 4) + 0.5 * (2 + 3) * np.log(6 / 5)) / np.log(6 / 4)
    assert xa == pytest.approx([1.0, np.sqrt(3.0), 3.0, 4.0, 4.0, np.sqrt(24.0), 6.0, 8.0, 10.0, 20.0, 50.0],
                               rel=1e-14)
    assert ya == pytest.approx([1.0, a13, 2.0, 1.0, 0.5, a46, 3.0, 4.0, y10, 5.0, 6.0], rel=1e-12)
