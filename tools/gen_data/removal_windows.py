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


def average_between(x, y, e_avg, per_decade, keep):
    """Pointwise table (x, y) with the structure below e_avg replaced by
    1/E-weighted averages except where ``keep`` (a mask over x) is set.

    The averaged range starts at the first positive energy ``lo`` (its
    pointwise value is kept, as is a leading zero energy) and ends at the top
    ladder edge ``e_top`` <= e_avg. Kept points form stretches (maximal runs
    of the mask, widened so that a repeated energy is never split); the
    ladder bins are cut at the ends of the stretches, and each remaining
    piece [a, b] becomes one point at sqrt(a b) with the value
    int y dE/E / ln(b/a) (trapezoid rule in lethargy on the pointwise data,
    as ``thin.average_below``). Where the last piece ends at e_top the table
    jumps there (a repeated energy) to the pointwise data above; a stretch
    reaching the last point below e_top continues into them without a jump.
    With an empty mask the result equals ``thin.average_below``.

    Returns (energies, values, stretches), stretches as (E_first, E_last)
    energy pairs of the kept data.
    """
    x = np.asarray(x, float)
    y = np.asarray(y, float)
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

    # Lethargy integral of the pointwise data (the run-time interpolation
    # rule between pointwise energies) at every boundary.
    below = (x < e_avg) & (x > 0)
    xu = np.unique(np.concatenate([x[below], bounds]))
    i = np.clip(np.searchsorted(x, xu, side="right") - 1, 0, n - 2)
    yu = th.interp(x[i], y[i], x[i + 1], y[i + 1], xu)
    cum = np.concatenate([[0.0], np.cumsum(0.5 * (yu[1:] + yu[:-1]) * np.diff(np.log(xu)))])
    avg = (cum[np.searchsorted(xu, pb)] - cum[np.searchsorted(xu, pa)]) / (np.log(pb) - np.log(pa))
    centres = np.sqrt(pa * pb)

    j = np.clip(np.searchsorted(x, e_top, side="right") - 1, 0, n - 2)
    y_top = float(th.interp(x[j], y[j], x[j + 1], y[j + 1], e_top))
    px = [x[:i_lo]]
    py = [y[:i_lo]]
    if not keep[i_lo]:
        px.append([lo])
        py.append([y[i_lo]])
    # Kept points and averaged pieces interleave in energy: a piece lies
    # between two stretch ends, so ordering by energy (stable, the kept
    # points in their own order) places every point.
    kx = x[keep]
    ky = y[keep]
    order = np.argsort(np.concatenate([kx, centres]), kind="stable")
    px.append(np.concatenate([kx, centres])[order])
    py.append(np.concatenate([ky, avg])[order])
    ends_in_piece = len(pb) > 0 and pb[-1] == e_top
    if ends_in_piece:
        px.append([e_top])
        py.append([avg[-1]])
    above = x > e_top
    px += [[e_top], x[above]]
    py += [[y_top], y[above]]
    xa = np.concatenate([np.asarray(p, float) for p in px])
    ya = np.concatenate([np.asarray(p, float) for p in py])
    return xa, ya, [(float(x[a]), float(x[b])) for a, b in stretches]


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
            xt, yt = th.thin(xa, ya, rtol, atol)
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
