"""Grid thinning and resonance averaging under the library's interpolation rule.

``interp`` reproduces the run-time rule exactly: log-log between two points,
linear in both when any of the two energies or values is <= 0. ``thin``
keeps the fewest points (greedy, left to right) such that interpolating
between kept points reproduces every original point within a relative
tolerance; repeated energies (jumps) are always kept and never bridged.
"""
from __future__ import annotations

import numpy as np


def interp(x0, y0, x1, y1, x):
    """Vectorised form of the run-time interpolation rule on given brackets."""
    x0, y0, x1, y1, x = (np.asarray(a, dtype=float) for a in (x0, y0, x1, y1, x))
    lin = (x0 <= 0) | (x1 <= 0) | (y0 <= 0) | (y1 <= 0)
    with np.errstate(divide="ignore", invalid="ignore"):
        dx = np.where(x1 != x0, x1 - x0, 1.0)
        ylin = y0 + (y1 - y0) * (x - x0) / dx
        lx0 = np.log(np.where(x0 > 0, x0, 1.0))
        lx1 = np.log(np.where(x1 > 0, x1, 1.0))
        lx = np.log(np.where(x > 0, x, 1.0))
        ly0 = np.log(np.where(y0 > 0, y0, 1.0))
        ly1 = np.log(np.where(y1 > 0, y1, 1.0))
        dl = np.where(lx1 != lx0, lx1 - lx0, 1.0)
        ylog = np.exp(ly0 + (ly1 - ly0) * (lx - lx0) / dl)
    return np.where(lin, ylin, ylog)


def evaluate(grid, values, x):
    """Run-time rule on a table (find_interval semantics), NaN outside."""
    grid = np.asarray(grid, float)
    values = np.asarray(values, float)
    x = np.asarray(x, float)
    n = len(grid)
    i = np.searchsorted(grid, x, side="right") - 1
    i = np.clip(i, 0, n - 2)
    out = interp(grid[i], values[i], grid[i + 1], values[i + 1], x)
    out = np.where((x < grid[0]) | (x > grid[-1]), np.nan, out)
    return out


def _segment_ok(x, y, i, j, rtol, atol):
    if j <= i + 1:
        return True
    xs = x[i + 1:j]
    ref = y[i + 1:j]
    approx = interp(x[i], y[i], x[j], y[j], xs)
    return bool(np.all(np.abs(approx - ref) <= rtol * np.abs(ref) + atol))


def _thin_run(x, y, rtol, atol):
    """Indices kept from a run without repeated energies."""
    n = len(x)
    keep = [0]
    i = 0
    while i < n - 1:
        # Exponential search for a failing end, then bisection.
        step = 1
        good = i + 1
        while True:
            j = i + step * 2
            if j >= n - 1:
                j = n - 1
                if _segment_ok(x, y, i, j, rtol, atol):
                    good = j
                    bad = None
                else:
                    bad = j
                break
            if _segment_ok(x, y, i, j, rtol, atol):
                good = j
                step *= 2
            else:
                bad = j
                break
        if bad is not None:
            lo, hi = good, bad
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if _segment_ok(x, y, i, mid, rtol, atol):
                    lo = mid
                else:
                    hi = mid
            good = lo
        keep.append(good)
        i = good
    return keep


def thin(x, y, rtol, atol=0.0):
    """Thinned copy of (x, y); repeated energies split the table into runs."""
    x = np.asarray(x, float)
    y = np.asarray(y, float)
    if len(x) <= 2:
        return x.copy(), y.copy()
    breaks = np.nonzero(x[1:] == x[:-1])[0]  # x[b] == x[b+1]
    starts = np.concatenate([[0], breaks + 1])
    ends = np.concatenate([breaks, [len(x) - 1]])
    idx = []
    for s, e in zip(starts, ends):
        k = _thin_run(x[s:e + 1], y[s:e + 1], rtol, atol) if e > s else [0]
        idx.extend(s + np.asarray(k))
    idx = np.asarray(idx)
    return x[idx], y[idx]


def max_rel_dev(xt, yt, x, y, atol=0.0):
    """Largest relative deviation of the thinned table at the original points
    (points whose value is below atol are ignored)."""
    approx = evaluate(xt, yt, x)
    m = np.abs(y) > atol
    if not np.any(m):
        return 0.0
    return float(np.nanmax(np.abs(approx[m] - y[m]) / np.abs(y[m])))


def average_below(x, y, e_avg, per_decade=50):
    """Replace the structure below e_avg by 1/E-weighted averages.

    Bins are equal in lethargy, ``per_decade`` per decade, from x[0] to e_avg;
    each bin's value is  int y(E)/E dE / int dE/E  over the bin (the average
    over a 1/E flux, i.e. uniform in lethargy), computed on the pointwise data
    with the trapezoid rule in lethargy, and placed at the bin's geometric
    centre. The first and last points of the averaged range are the pointwise
    values at x[0] and the average of the last bin at e_avg, so the table stays
    continuous at e_avg. Above e_avg the pointwise data are kept unchanged.
    """
    x = np.asarray(x, float)
    y = np.asarray(y, float)
    lo = x[0]
    ndec = np.log10(e_avg / lo)
    nb = max(1, int(np.ceil(ndec * per_decade)))
    edges = lo * (e_avg / lo) ** (np.arange(nb + 1) / nb)
    # dense lethargy integration: union of data points and bin edges
    below = x < e_avg
    xu = np.unique(np.concatenate([x[below], edges]))
    yu = evaluate(x, y, xu)
    u = np.log(xu)
    cum = np.concatenate([[0.0], np.cumsum(0.5 * (yu[1:] + yu[:-1]) * np.diff(u))])
    ce = np.interp(np.log(edges), u, cum)
    avg = np.diff(ce) / np.diff(np.log(edges))
    centres = np.sqrt(edges[1:] * edges[:-1])
    xa = np.concatenate([[lo], centres, [e_avg]])
    ya = np.concatenate([[y[0]], avg, [avg[-1]]])
    above = x > e_avg
    # join: value at e_avg from the pointwise data keeps the upper part exact;
    # a repeated energy marks the step from the averaged to the pointwise data
    y_at = float(evaluate(x, y, [e_avg])[0])
    xa = np.concatenate([xa, [e_avg], x[above]])
    ya = np.concatenate([ya, [y_at], y[above]])
    return xa, ya
