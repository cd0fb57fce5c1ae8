"""Generator-side checks of the table thinning (tools/gen_data/thin.py).

The thinning must use exactly the module's interpolation rule, or the 1 %
(0.1 % for photons) promise of the tables would not hold at run time.
"""
import sys
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from tools.gen_data import thin as th  # noqa: E402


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
