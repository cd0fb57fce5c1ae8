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
    # Two energies one representable step apart (an absorption edge) can
    # share a logarithm: the run-time rule then goes linear as well.
    lin = lin | (lx0 == lx1)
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


def greedy_ends(n, ok):
    """Indices kept from points 0..n-1: from each kept point i the furthest
    j such that ok(i, j) (the points strictly between are reproduced), found
    by doubling the step until ok fails or the last point is reached, then
    by bisection between the last good and the first bad end. Point n - 1
    is always kept."""
    keep = [0]
    i = 0
    while i < n - 1:
        step, good, bad = 1, i + 1, None
        while True:
            j = i + 2 * step
            if j >= n - 1:
                j = n - 1
                if ok(i, j):
                    good = j
                else:
                    bad = j
                break
            if ok(i, j):
                good, step = j, step * 2
            else:
                bad = j
                break
        if bad is not None:
            lo, hi = good, bad
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if ok(i, mid):
                    lo = mid
                else:
                    hi = mid
            good = lo
        keep.append(good)
        i = good
    return keep


def _thin_run(x, y, rtol, atol):
    """Indices kept from a run without repeated energies."""
    return greedy_ends(len(x), lambda i, j: _segment_ok(x, y, i, j, rtol, atol))


def thin(x, y, rtol, atol=0.0):
    """Thinned copy of (x, y); repeated energies split the table into runs."""
    idx = thin_indices(x, y, rtol, atol)
    return np.asarray(x, float)[idx], np.asarray(y, float)[idx]


def thin_indices(x, y, rtol, atol=0.0):
    """Indices of the points that thin() keeps."""
    x = np.asarray(x, float)
    y = np.asarray(y, float)
    if len(x) <= 2:
        return np.arange(len(x))
    breaks = np.nonzero(x[1:] == x[:-1])[0]  # x[b] == x[b+1]
    starts = np.concatenate([[0], breaks + 1])
    ends = np.concatenate([breaks, [len(x) - 1]])
    idx = []
    for s, e in zip(starts, ends):
        k = _thin_run(x[s:e + 1], y[s:e + 1], rtol, atol) if e > s else [0]
        idx.extend(s + np.asarray(k))
    return np.asarray(idx)


def max_rel_dev(xt, yt, x, y, atol=0.0):
    """Largest relative deviation of the thinned table at the original points
    (points whose value is below atol are ignored)."""
    x = np.asarray(x, float)
    y = np.asarray(y, float)
    # The lower side of a jump (first of a repeated energy) is compared with
    # the table just below the jump, since at the energy itself the upper
    # side applies.
    xe = x.copy()
    low = np.zeros(len(x), bool)
    low[:-1] = x[:-1] == x[1:]
    xe[low] = np.nextafter(x[low], -np.inf)
    approx = evaluate(xt, yt, xe)
    m = np.abs(y) > atol
    if not np.any(m):
        return 0.0
    return float(np.nanmax(np.abs(approx[m] - y[m]) / np.abs(y[m])))


def ladder_edges(lo, e_avg, per_decade):
    """Averaging bins: the fixed ladder 10**(k/per_decade) between lo and
    e_avg (e_avg itself is expected on the ladder), with lo as the first edge.
    Every table averaged with the same per_decade shares the same bins."""
    k0 = int(np.floor(np.log10(lo) * per_decade + 1e-9)) + 1
    k1 = int(np.round(np.log10(e_avg) * per_decade))
    inner = 10.0 ** (np.arange(k0, k1 + 1) / per_decade)
    inner = inner[(inner > lo) & (inner <= e_avg * (1 + 1e-12))]
    return np.concatenate([[lo], inner])


def ladder(lo, hi, per_decade, step=1):
    """Ladder energies 10**(k/per_decade) (every step-th) strictly inside (lo, hi)."""
    k0 = int(np.floor(np.log10(lo) * per_decade)) + 1
    k1 = int(np.ceil(np.log10(hi) * per_decade)) - 1
    e = 10.0 ** (np.arange(k0, k1 + 1, step) / per_decade)
    return e[(e > lo) & (e < hi)]


def average_below(x, y, e_avg, per_decade=50):
    """Replace the structure below e_avg by 1/E-weighted averages.

    Bins follow the fixed ladder 10**(k/per_decade) (equal in lethargy, the
    same bins for every table); each bin's value is int y(E)/E dE / int dE/E
    over the bin (the average over a 1/E flux), computed on the pointwise
    data with the trapezoid rule in lethargy, and placed at the bin's
    geometric centre. The first point keeps the pointwise value at x[0];
    the last bin's average is repeated at e_avg and followed by the pointwise
    value there (a repeated energy), so the data above e_avg are unchanged.
    """
    xa, Ya = average_below_rows(x, np.asarray(y, float)[None, :], e_avg, per_decade)
    return xa, Ya[0]


def average_below_rows(x, Y, e_avg, per_decade=50):
    """average_below for several rows sharing x (same bins for every row)."""
    x = np.asarray(x, float)
    Y = np.atleast_2d(np.asarray(Y, float))
    lo = x[0] if x[0] > 0 else x[1]
    edges = ladder_edges(lo, e_avg, per_decade)
    below = (x < e_avg) & (x > 0)
    xu = np.unique(np.concatenate([x[below], edges]))
    i = np.clip(np.searchsorted(x, xu, side="right") - 1, 0, len(x) - 2)
    Yu = interp(x[i][None, :], Y[:, i], x[i + 1][None, :], Y[:, i + 1], xu[None, :])
    u = np.log(xu)
    cum = np.concatenate([np.zeros((len(Y), 1)),
                          np.cumsum(0.5 * (Yu[:, 1:] + Yu[:, :-1]) * np.diff(u)[None, :], axis=1)],
                         axis=1)
    ke = np.searchsorted(xu, edges)
    ce = cum[:, ke]
    avg = np.diff(ce, axis=1) / np.diff(np.log(edges))[None, :]
    centres = np.sqrt(edges[1:] * edges[:-1])
    e_top = edges[-1]
    j = np.clip(np.searchsorted(x, e_top, side="right") - 1, 0, len(x) - 2)
    y_at = interp(x[j], Y[:, j], x[j + 1], Y[:, j + 1], e_top)
    head_x = x[:1] if x[0] < lo else np.zeros(0)
    head_y = Y[:, :1] if x[0] < lo else np.zeros((len(Y), 0))
    above = x > e_top
    xa = np.concatenate([head_x, [lo], centres, [e_top, e_top], x[above]])
    Ya = np.concatenate([head_y, Y[:, [int(np.searchsorted(x, lo))]], avg, avg[:, -1:],
                         y_at[:, None], Y[:, above]], axis=1)
    return xa, Ya


# ------------------------------------------------- the reference's own law
def densify(x, y, rtol, atol=0.0, max_rounds=40):
    """Points inserted on the straight (linear-linear) segments of a pointwise
    table until the run-time rule between every two neighbours reproduces
    the segment within rtol (relative, plus atol) at its quarter points.

    Pointwise evaluations (RECONR output) are linear in energy and cross
    section between their points, the compiled tables are log-log: across a
    steep step (Fe54 at 1.773 MeV: 1.14 b to 2.84 b in 3 keV) the two laws
    differ by 10 % in the middle even where both keep the same two points.
    The inserted points lie on the reference's own segments, so the densified
    table is the same function under the linear law; under the run-time law
    it stays within rtol of it, and any table that reproduces the densified
    points under the run-time rule is off the reference by at most the two
    tolerances together between them too (in log-log coordinates both are
    piecewise straight, so their difference is extreme at the points).
    Repeated energies (jumps) are kept as they are."""
    x = np.asarray(x, float)
    y = np.asarray(y, float)
    for _ in range(max_rounds):
        x0, x1, y0, y1 = x[:-1], x[1:], y[:-1], y[1:]
        bad = np.zeros(len(x0), bool)
        for t in (0.25, 0.5, 0.75):
            xm = x0 + t * (x1 - x0)
            lin = y0 + t * (y1 - y0)
            got = interp(x0, y0, x1, y1, xm)
            bad |= np.abs(got - lin) > rtol * np.abs(lin) + atol
        bad &= x1 > x0
        if not bad.any():
            return x, y
        i = np.nonzero(bad)[0]
        xm = 0.5 * (x0[i] + x1[i])
        ok = (xm > x0[i]) & (xm < x1[i])  # representable midpoints only
        i, xm = i[ok], xm[ok]
        if not len(i):
            return x, y
        ym = 0.5 * (y0[i] + y1[i])
        x = np.insert(x, i + 1, xm)
        y = np.insert(y, i + 1, ym)
    raise RuntimeError("densify did not settle")


def _segment_integral(x0, y0, x1, y1, linear):
    """int y dE/E over [x0, x1] of the segment (x0, y0)-(x1, y1): linear in
    both (linear True) or log-log (the run-time rule where all are > 0)."""
    x0, y0, x1, y1 = (np.asarray(a, float) for a in (x0, y0, x1, y1))
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        pos = (x0 > 0) & (x1 > 0)
        lu = np.log(np.where(pos, x1, 1.0) / np.where(pos, x0, 1.0))
        dx = x1 - x0
        m = np.where(dx != 0, (y1 - y0) / np.where(dx != 0, dx, 1.0), 0.0)
        lin = (y0 - m * x0) * lu + m * dx
        use_lin = linear | (y0 <= 0) | (y1 <= 0) | (lu == 0)
        ly = np.log(np.where(y1 > 0, y1, 1.0) / np.where(y0 > 0, y0, 1.0))
        # (y1 - y0) / s with s = ly / lu; flat segments: y0 * lu
        small = np.abs(ly) < 1e-9
        loglog = np.where(small, 0.5 * (y0 + y1) * lu, (y1 - y0) * lu / np.where(small, 1.0, ly))
    return np.where(use_lin, lin, loglog)


def cumulative_integral(x, y, at, linear=False):
    """int_{x[0]}^{a} y dE/E for every a in `at` (within the table), of the
    table (x, y) under the run-time rule (linear False) or under the linear
    law of pointwise data (linear True). Repeated energies are jumps."""
    x = np.asarray(x, float)
    y = np.asarray(y, float)
    at = np.asarray(at, float)
    seg = _segment_integral(x[:-1], y[:-1], x[1:], y[1:], linear)
    cum = np.concatenate([[0.0], np.cumsum(seg)])
    i = np.clip(np.searchsorted(x, at, side="right") - 1, 0, len(x) - 2)
    if linear:
        t = np.where(x[i + 1] > x[i], (at - x[i]) / np.where(x[i + 1] > x[i], x[i + 1] - x[i], 1.0), 0.0)
        ya = y[i] + t * (y[i + 1] - y[i])
    else:
        ya = interp(x[i], y[i], x[i + 1], y[i + 1], at)
    lin_seg = linear | (y[i] <= 0) | (y[i + 1] <= 0)
    part = _segment_integral(x[i], y[i], at, ya, lin_seg)
    return cum[i] + part


def dense_points(x, per_interval=3):
    """The points of a pointwise grid and `per_interval` equally spaced points
    inside every interval between them (jumps excluded): the grid on which a
    table is checked against the pointwise data under its own linear law."""
    x = np.asarray(x, float)
    x0, x1 = x[:-1], x[1:]
    inner = [x0 + (k / (per_interval + 1)) * (x1 - x0) for k in range(1, per_interval + 1)]
    keep = x1 > x0
    pts = np.concatenate([x] + [v[keep] for v in inner])
    return np.unique(pts)


def linear_evaluate(x, y, at):
    """Pointwise data under their linear law (upper side at a jump)."""
    x = np.asarray(x, float)
    y = np.asarray(y, float)
    at = np.asarray(at, float)
    i = np.clip(np.searchsorted(x, at, side="right") - 1, 0, len(x) - 2)
    dx = x[i + 1] - x[i]
    t = np.where(dx > 0, (at - x[i]) / np.where(dx > 0, dx, 1.0), 0.0)
    return y[i] + t * (y[i + 1] - y[i])


def dense_deviation(xt, yt, x, y, lo=None, atol=0.0):
    """Largest relative deviation of the table (xt, yt) under the run-time
    rule from the pointwise data (x, y) under their linear law, on the dense
    grid of x above lo (both ends of a jump: each side is compared at its
    own side). Returns (deviation, energy where it occurs)."""
    x = np.asarray(x, float)
    y = np.asarray(y, float)
    pts = dense_points(x)
    if lo is not None:
        pts = pts[pts > lo]
    pts = pts[(pts >= xt[0]) & (pts <= xt[-1])]
    if not len(pts):
        return 0.0, None
    ref = linear_evaluate(x, y, pts)
    got = evaluate(xt, yt, pts)
    # the lower sides of the jumps of the pointwise data
    jumps = np.nonzero(x[1:] == x[:-1])[0]
    if len(jumps):
        xj = np.nextafter(x[jumps], -np.inf)
        sel = (xj >= xt[0]) & (lo is None or True)
        if lo is not None:
            sel &= xj > lo
        xj, yj = xj[sel], y[jumps][sel]
        pts = np.concatenate([pts, xj])
        ref = np.concatenate([ref, yj])
        got = np.concatenate([got, evaluate(xt, yt, xj)])
    err = np.maximum(np.abs(got - ref) - atol, 0.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        rel = np.where(np.abs(ref) > atol, err / np.abs(ref), 0.0)
    k = int(np.nanargmax(rel))
    return float(rel[k]), float(pts[k])


def group_deviation(xt, yt, x, y, lo, hi, per_decade=10):
    """1/E-weighted group averages of a table under the run-time rule against
    the pointwise data under their linear law, over the groups of the ladder
    10**(k/per_decade) between lo and hi (the ends are group edges): the
    relative deviations of int sigma dE/E per group, and the group edges."""
    edges = ladder_edges(lo, hi, per_decade)
    if edges[-1] < hi * (1 - 1e-12):
        edges = np.concatenate([edges, [hi]])
    edges = edges[edges <= hi * (1 + 1e-12)]
    if len(edges) < 2:
        return np.zeros(0), edges
    # The top edge may be a jump of the table: integrate up to it from below.
    ct = cumulative_integral(xt, yt, edges)
    cr = cumulative_integral(x, y, edges, linear=True)
    gt, gr = np.diff(ct), np.diff(cr)
    with np.errstate(divide="ignore", invalid="ignore"):
        dev = np.where(gr > 0, (gt - gr) / gr, 0.0)
    return dev, edges
