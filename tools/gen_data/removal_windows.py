"""Resonance averaging that keeps the cross-section windows.

A record that needs more than the point budget at 1 % has its resonance
structure below an averaging energy replaced by 1/E-weighted averages over
the fixed ladder bins 10**(k/per_decade) (``thin.average_below``). An average
hides the structure in both directions, and the two directions are not alike
for a shield:

* at a resonance peak the average understates the removal cross section, so
  a neutron born there is attenuated too little: the transmission comes out
  high, on the safe side;
* in a window (an interference minimum, or the potential-scattering trough
  between resonances) the average overstates it: the uncollided kernel
  exp(-N sigma(E) t) at the neutron's energy comes out low, by a factor that
  grows exponentially with the thickness. The windows are where a material
  is transparent (iron near 24, 82 and 137 keV), and deep-penetration
  streaming goes through them; averaged over an energy bin the
  transmission <exp(-N sigma t)> is also always at least exp(-N <sigma> t).

So below the averaging energy the table is built one-sided: wherever the
averaged table would overstate the pointwise removal cross section by more
than a factor ``bound`` (a window), the pointwise data are kept (thinned to
the same 1 % as above the averaging energy); everywhere else the ladder bins,
cut at the kept stretches, carry the 1/E-weighted average of the pointwise
data over their own extent. Every energy below the averaging energy is thus
either pointwise or inside exactly one averaged piece, so the 1/E integral of
every piece is kept, and the table never exceeds the pointwise removal cross
section there by more than ``bound`` (times the 1 % thinning tolerance).
Peaks stay averaged.
"""
from __future__ import annotations

import numpy as np

from . import thin as th


def runs(mask) -> list[tuple[int, int]]:
    """Maximal runs of True in a boolean array, as inclusive (start, end)."""
    m = np.concatenate([[0], np.asarray(mask, np.int8), [0]])
    d = np.diff(m)
    return list(zip(np.nonzero(d == 1)[0].tolist(), (np.nonzero(d == -1)[0] - 1).tolist()))


# Neighbouring averaged pieces whose averages differ by more than this factor
# meet in a step (a repeated energy) instead of a log-log join: a join across
# a large contrast moves much area from one piece into the other.
STEP_RATIO = 2.0
# The thinned table keeps every 1/10-decade group's int sigma dE/E within this.
GROUP_TOL = 0.009
# Node values are adjusted until every piece's int sigma dE/E under the
# run-time rule matches the pointwise one within this (relative).
AREA_RTOL = 1e-4


def _pieces(x, keep, e_avg, per_decade):
    """Averaging layout: (i_lo, lo, e_top, kept mask, stretches, piece
    starts, piece ends, last index below e_top)."""
    n = len(x)
    i_lo = 0 if x[0] > 0 else 1
    lo = x[i_lo]
    edges = th.ladder_edges(lo, e_avg, per_decade)
    e_top = edges[-1]
    inside = (np.arange(n) >= i_lo) & (x < e_top)
    keep = np.asarray(keep, bool) & inside
    # A repeated energy inside the averaged range is a jump of the data:
    # keep both sides or neither.
    rep = np.nonzero(x[1:] == x[:-1])[0]
    both = (keep[rep] | keep[rep + 1]) & inside[rep] & inside[rep + 1]
    keep[rep] |= both
    keep[rep + 1] |= both
    stretches = runs(keep)
    last_inside = int(np.nonzero(inside)[0][-1])
    # Piece boundaries: the ladder edges plus both ends of every stretch.
    s_lo = x[[a for a, _ in stretches]]
    s_hi = x[[b for _, b in stretches]]
    bounds = np.unique(np.concatenate([edges, s_lo, s_hi]))
    mid = 0.5 * (bounds[1:] + bounds[:-1])
    k = np.searchsorted(s_lo, mid, side="right") - 1
    in_stretch = (k >= 0) & (mid < s_hi[np.maximum(k, 0)]) if stretches else np.zeros(len(mid), bool)
    if stretches and stretches[-1][1] == last_inside:
        # The last stretch runs on into the pointwise data above e_top.
        in_stretch |= mid > x[stretches[-1][1]]
    pa, pb = bounds[:-1][~in_stretch], bounds[1:][~in_stretch]
    return i_lo, lo, e_top, keep, stretches, pa, pb, last_inside


def average_between(x, y, e_avg, per_decade, keep):
    """Pointwise table (x, y) with the structure below e_avg replaced by
    1/E-weighted averages except where ``keep`` (a mask over x) is set.

    The averaged range starts at the first positive energy ``lo`` (its
    pointwise value is kept, as is a leading zero energy) and ends at the top
    ladder edge ``e_top`` <= e_avg. Kept points form stretches (maximal runs
    of the mask, widened so that a repeated energy is never split); the
    ladder bins are cut at the ends of the stretches, and each remaining
    piece [a, b] is represented by a point at sqrt(a b) whose value is set
    so that the table's int sigma dE/E over the piece under the run-time
    rule equals the pointwise one (the data's own linear law) within
    AREA_RTOL:

    * neighbouring pieces are joined log-log between their points, and so
      is a piece to the end point of a kept stretch (which meets the bound,
      so the join does not fill the window in); the point values are
      adjusted (multiplicatively, from the plain averages) until every piece
      holds its own area, the area the joins move between neighbours
      included;
    * two neighbouring pieces whose averages differ by more than STEP_RATIO
      meet in a step at their common edge (a repeated energy), flat on both
      sides: a join across such a contrast would need extreme point values;
    * at e_top the last piece is flat and the table jumps to the pointwise
      data (a repeated energy).

    Returns (energies, values, stretches), stretches as (E_first, E_last)
    energy pairs of the kept data.
    """
    x = np.asarray(x, float)
    y = np.asarray(y, float)
    i_lo, lo, e_top, keep, stretches, pa, pb, last_inside = _pieces(x, keep, e_avg, per_decade)
    target = (th.cumulative_integral(x, y, pb, linear=True)
              - th.cumulative_integral(x, y, pa, linear=True)) / np.log(pb / pa)
    target = np.maximum(target, 0.0)
    centres = np.sqrt(pa * pb)
    npc = len(pa)
    j = np.clip(np.searchsorted(x, e_top, side="right") - 1, 0, len(x) - 2)
    y_top = float(th.linear_evaluate(x, y, [e_top])[0]) if x[j + 1] > x[j] else float(y[j + 1])

    # Nodes in energy order: (energy, fixed value, piece index or -1).
    nx, ny, npiece = [], [], []

    def node(e, v=0.0, k=-1):
        nx.append(float(e))
        ny.append(float(v))
        npiece.append(k)

    for i in range(i_lo):
        node(x[i], y[i])
    if not keep[i_lo]:
        node(lo, y[i_lo])
    kept_idx = np.nonzero(keep)[0]
    kx = x[kept_idx]
    ki = 0  # next kept point to place
    for k in range(npc):
        a, b = pa[k], pb[k]
        # kept points up to (and at) this piece's start
        while ki < len(kept_idx) and kx[ki] <= a:
            node(kx[ki], y[kept_idx[ki]])
            ki += 1
        left_piece = k > 0 and pb[k - 1] == a
        if left_piece:
            lo_v, hi_v = target[k - 1], target[k]
            if max(lo_v, hi_v) > STEP_RATIO * min(lo_v, hi_v):
                node(a, 0.0, k - 1)
                node(a, 0.0, k)
        node(centres[k], 0.0, k)
        right_piece = k + 1 < npc and pa[k + 1] == b
        if not right_piece:
            if b == e_top:
                node(b, 0.0, k)  # flat up to e_top, where the table jumps
    while ki < len(kept_idx):
        node(kx[ki], y[kept_idx[ki]])
        ki += 1
    above = x > e_top
    if npc and pb[-1] == e_top:
        node(e_top, y_top)
    elif not (len(nx) and nx[-1] == e_top):
        node(e_top, y_top)
    for i in np.nonzero(above)[0]:
        node(x[i], y[i])

    xa = np.asarray(nx)
    fixed = np.asarray(ny)
    piece = np.asarray(npiece)
    # Runs of three or more equal energies: only the outer two matter.
    drop = np.zeros(len(xa), bool)
    drop[1:-1] = (xa[1:-1] == xa[:-2]) & (xa[1:-1] == xa[2:])
    xa, fixed, piece = xa[~drop], fixed[~drop], piece[~drop]

    v = target.copy()
    on = piece >= 0
    ya = fixed.copy()
    for _ in range(60):
        ya[on] = v[piece[on]]
        got = (th.cumulative_integral(xa, ya, pb) - th.cumulative_integral(xa, ya, pa)) / np.log(pb / pa)
        with np.errstate(divide="ignore", invalid="ignore"):
            ratio = np.where(got > 0, target / got, 1.0)
        if np.all(np.abs(ratio - 1.0) <= AREA_RTOL):
            break
        v = np.where(target > 0, np.where(got > 0, v * ratio, target), 0.0)
    ya[on] = v[piece[on]]
    return xa, ya, [(float(x[a]), float(x[b])) for a, b in stretches]


def area_repaired(xa, ya, idx, x, y, lo, e_top, tol, per_decade=10):
    """Indices `idx` of a thinning of (xa, ya), completed with every point
    of (xa, ya) inside the 1/10-decade groups between lo and e_top where the
    thinned table's int sigma dE/E misses the pointwise data's by more than
    tol (relative)."""
    idx = np.asarray(idx)
    for _ in range(5):
        dev, edges = th.group_deviation(xa[idx], ya[idx], x, y, lo, e_top, per_decade)
        bad = np.nonzero(np.abs(dev) > tol)[0]
        if not len(bad):
            break
        add = np.zeros(len(xa), bool)
        for g in bad:
            add |= (xa >= edges[g]) & (xa <= edges[g + 1])
        new = np.union1d(idx, np.nonzero(add)[0])
        if len(new) == len(idx):
            break
        idx = new
    return idx


def sided_energies(x):
    """Energies at which a table is compared with pointwise data x: the lower
    side of a repeated energy (a jump) just below it, since at the energy
    itself the run-time rule gives the upper side."""
    xe = np.array(x, float)
    low = np.zeros(len(xe), bool)
    low[:-1] = xe[:-1] == xe[1:]
    xe[low] = np.nextafter(xe[low], -np.inf)
    return xe


def windowed_table(x, y, e_avg, per_decade, bound, rtol, atol, max_rounds=100):
    """Thinned table averaged below e_avg that keeps every window deeper than
    ``bound``: below the averaging range's top the table exceeds no pointwise
    value y by more than bound * y * (1 + rtol) + atol.

    Starts from plain averages; every run of pointwise energies where the
    thinned table breaks the bound is kept pointwise, widened by one point on
    each side (those already meet the bound, so the table reaches the window
    from values that do), and the table is rebuilt until no energy breaks it.
    Returns (energies, values, stretches, worst ratio table / y below e_top,
    the unthinned table (energies, values) the thinning reproduced).
    """
    x = np.asarray(x, float)
    y = np.asarray(y, float)
    lo_i = 0 if x[0] > 0 else 1
    e_top = th.ladder_edges(x[lo_i], e_avg, per_decade)[-1]
    nb = int(np.searchsorted(x, e_top, side="left"))  # points below e_top
    keep = np.zeros(len(x), bool)
    limit = bound * y[:nb] * (1 + rtol) + atol
    xe = sided_energies(x[:nb + 1])[:nb]
    for _ in range(max_rounds):
        xa, ya, stretches = average_between(x, y, e_avg, per_decade, keep)
        # Settle the windows on the table before thinning (cheap), then
        # check the thinned table, which differs by up to rtol.
        bad = (th.evaluate(xa, ya, xe) > limit) & ~keep[:nb]
        if not bad.any():
            idx = area_repaired(xa, ya, th.thin_indices(xa, ya, rtol, atol), x, y,
                                x[lo_i], e_top, GROUP_TOL)
            xt, yt = xa[idx], ya[idx]
            t = th.evaluate(xt, yt, xe)
            bad = (t > limit) & ~keep[:nb]
            if not bad.any():
                with np.errstate(divide="ignore", invalid="ignore"):
                    ratio = np.where(y[:nb] > atol, t / y[:nb], 1.0)
                worst = float(np.max(ratio[lo_i:])) if nb > lo_i else 1.0
                return xt, yt, stretches, worst, (xa, ya)
        for a, b in runs(bad):
            keep[max(a - 1, 0):min(b + 1, nb - 1) + 1] = True
    raise RuntimeError("window search did not settle")
