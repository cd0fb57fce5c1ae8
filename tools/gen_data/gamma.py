"""Secondary-gamma production records from the processed evaluations.

The photon products are taken as a transport code sees them (NJOY's ACE
photon production read by openmc.data, or the OpenMC HDF5 inputs): for every
reaction that emits photons, production cross section = photon yield x
reaction cross section. Photons given in ENDF file 6 (for example the
hydrogen capture line) are included like those of files 12-15.

Representation (see data.hpp):
* discrete lines share one incident grid; a line is a photon energy and its
  production cross section on that grid. Lines of equal energy from several
  reactions (the same level decay reached through different channels) are
  summed;
* continuum reactions keep their own incident grid, production cross section
  and normalised spectra (probability density in 1/eV) at tabulated incident
  energies. The size reduction (`compact`, below) then sums them into one
  continuum per nuclide with its spectra on the common photon grid; that is
  the form compiled in.

Thinning criterion: the record's total photon-energy production
S(E) = sum_k E_k sigma_k(E) + sum_r sigma_r(E) * Ebar_r(E) must be reproduced
within GAMMA_RTOL at every incident energy of the reference grid (the
evaluation's pointwise union grid). The line block and each continuum
reaction get half of that tolerance each, so the total stays within it.
Lines whose energy production never reaches LINE_DROP of S(E) are dropped.
When a line block would exceed LINE_BUDGET stored values (grid points x
lines), resonance structure below an energy recorded in the provenance is
replaced by 1/E-weighted averages (GAMMA_PER_DECADE bins per decade), as for
the neutron removal tables. That is stage 2, cached per file.

After it, each line carrying a meaningful share of S(E) is held on its own
(hold_each_line: the stage-2 grid thinned again under both criteria), and
the size reduction (compact) shapes the record for the module; both are
checked against the evaluation line by line (line_deviation) and cached too.
"""
from __future__ import annotations

import numpy as np

from . import emit, photon_grid as pg, thin as th
from .sources import read_sources

GAMMA_RTOL = 0.01
LINE_TOL = 0.004         # share of GAMMA_RTOL given to the line block
CONTINUUM_TOL = 0.004    # ... to the continuum reactions together
DROP_TOL = 0.002         # ... to the lines left out
LINE_DROP = 1e-4
# Each line carrying a meaningful share of the record's photon-energy
# production is held on its own as well (hold_each_line, after stage 2):
# within LINE_EACH_TOL of its own production at every incident energy where
# it carries at least LINE_SHARE of the record's total there, below the
# averaging energy (at most 50 nodes per decade, cheap) and at thermal
# energies (below LINE_HELD_BELOW; capture follows 1/v there, cheap too)
# always; above them,
# where the resolved resonances and the hundreds of inelastic lines of a
# nuclide make every added node expensive (a node costs one value per line),
# the share is the smallest of LINE_SHARES that keeps the record's stored
# line values within LINE_GROWTH of its stage-2 block (LINE_GROWTH_MIN
# values at least). The size reduction's line merge may add LINE_CHECK_TOL -
# LINE_EACH_TOL; the compiled lines are checked against LINE_CHECK_TOL.
LINE_SHARE = 0.01
LINE_HELD_BELOW = 1.0     # eV: thermal neutrons, where most capture photons of a shield arise
LINE_SHARES = (0.01, 0.02, 0.05, 0.1, 0.2, 0.5)
LINE_GROWTH = {True: 0.15, False: 0.05}   # nuclides of the material table / the others
LINE_GROWTH_MIN = 200
LINE_EACH_TOL = 0.008
LINE_CHECK_TOL = 0.01
LINE_BUDGET = 40000      # stored line values (float32) of one line block
CONTINUUM_MAX_POINTS = 4000
GAMMA_PER_DECADE = 50
SPECTRUM_RTOL = 0.01
GAMMA_PARAMS = ("record-ladder", GAMMA_RTOL, LINE_TOL, CONTINUUM_TOL, DROP_TOL, LINE_DROP,
                LINE_BUDGET, CONTINUUM_MAX_POINTS, GAMMA_PER_DECADE, SPECTRUM_RTOL)


# ----------------------------------------------------------------- helpers
def tab1_eval(t: dict, x: np.ndarray) -> np.ndarray:
    """ENDF TAB1 evaluation (INT 1-5), zero outside the tabulated range."""
    xs, ys = t["x"], t["y"]
    x = np.asarray(x, float)
    out = np.zeros_like(x)
    if len(xs) == 1:
        out[x == xs[0]] = ys[0]
        return out
    inside = (x >= xs[0]) & (x <= xs[-1])
    xi = x[inside]
    i = np.clip(np.searchsorted(xs, xi, side="right") - 1, 0, len(xs) - 2)
    # interpolation law of each interval
    law = np.empty(len(xs) - 1, int)
    lo = 0
    for nbt, it in zip(t["breakpoints"], t["interpolation"]):
        law[lo:nbt - 1] = it
        lo = nbt - 1
    law[lo:] = t["interpolation"][-1] if len(t["interpolation"]) else 2
    li = law[i]
    x0, x1, y0, y1 = xs[i], xs[i + 1], ys[i], ys[i + 1]
    with np.errstate(divide="ignore", invalid="ignore"):
        dx = np.where(x1 > x0, x1 - x0, 1.0)
        f = (xi - x0) / dx
        v = y0 + f * (y1 - y0)  # lin-lin (2)
        v = np.where(li == 1, y0, v)
        ok3 = (x0 > 0) & (xi > 0) & (x1 > x0)
        g = np.where(ok3, np.log(np.where(xi > 0, xi, 1) / np.where(x0 > 0, x0, 1))
                     / np.log(np.where(x1 > x0, x1 / np.where(x0 > 0, x0, 1), 2.0)), f)
        v = np.where(li == 3, y0 + g * (y1 - y0), v)
        ok4 = (y0 > 0) & (y1 > 0)
        v = np.where((li == 4) & ok4, y0 * np.exp(f * np.log(np.where(ok4, y1 / np.where(y0 > 0, y0, 1), 1))), v)
        v = np.where((li == 5) & ok4 & ok3,
                     y0 * np.exp(g * np.log(np.where(ok4, y1 / np.where(y0 > 0, y0, 1), 1))), v)
    out[inside] = v
    return out


def _spectrum_parts(s: dict):
    """(discrete [(E, w)], continuous (w, x, p, interpolation) or None)."""
    if s["kind"] == "discrete":
        p = s["p"]
        tot = p.sum()
        if not tot > 0:
            return [], None
        return [(float(e), float(w / tot)) for e, w in zip(s["x"], p)], None
    if s["kind"] == "tabular":
        if len(s["x"]) == 1:
            return [(float(s["x"][0]), 1.0)], None
        return [], (1.0, s["x"], s["p"], s["interpolation"])
    if s["kind"] == "mixture":
        lines, cont = [], None
        tot = s["probability"].sum()
        if not tot > 0:
            return [], None
        for w, part in zip(s["probability"], s["parts"]):
            l2, c2 = _spectrum_parts(part)
            lines += [(e, wl * w / tot) for e, wl in l2]
            if c2 is not None:
                if cont is not None:
                    raise ValueError("two continuous parts in one mixture")
                cont = (c2[0] * w / tot,) + c2[1:]
        return lines, cont
    raise ValueError(s["kind"])


def _normalised_density(x, p, interpolation):
    """Density as a table under the run-time rule, normalised to unit area.

    Histogram densities become steps (a repeated energy at every bin edge);
    other densities keep their tabulated points. The table is then thinned to
    SPECTRUM_RTOL at its own points.
    """
    x = np.asarray(x, float)
    p = np.asarray(p, float)
    if interpolation == "histogram":
        area = float(np.sum(p[:-1] * np.diff(x)))
        xs = np.repeat(x, 2)[1:-1]
        ps = np.repeat(p[:-1], 2)
    else:
        area = float(np.sum(0.5 * (p[1:] + p[:-1]) * np.diff(x)))
        xs, ps = x, p
    if area > 0:
        ps = ps / area
    xt, pt = th.thin(xs, ps, SPECTRUM_RTOL, 1e-9 * max(ps.max(), 1e-300))
    return xt, pt, area


def _same(a, b):
    return len(a[1]) == len(b[1]) and np.array_equal(a[1], b[1]) and np.array_equal(a[2], b[2])


def _mean_energy(x, p):
    """Mean of a density table under the run-time rule (dense quadrature)."""
    xs = np.unique(np.concatenate([x, np.linspace(x[0], x[-1], 2001)]))
    ps = th.evaluate(x, p, xs)
    ps = np.nan_to_num(ps)
    a = np.trapezoid(ps, xs)
    return float(np.trapezoid(xs * ps, xs) / a) if a > 0 else 0.0


# ----------------------------------------------------------------- extraction
def extract(rec: dict, spectra_of=None):
    """Lines {E_gamma: production on the union grid} and continuum reactions.
    spectra_of: the spectra of the continuum reactions with production, in
    order, as a stage-2 record holds them (out["continuum"]): taken instead
    of preparing them again, the slow part (the others get none)."""
    known = None if spectra_of is None else list(spectra_of)
    from .build import clean_energies
    grid = clean_energies(rec["energy"])
    # runs of three or more equal energies keep their ends only
    mask = np.ones(len(grid), bool)
    for i in range(1, len(grid) - 1):
        if grid[i - 1] == grid[i] == grid[i + 1]:
            mask[i] = False
    grid = grid[mask]
    lines: dict[float, np.ndarray] = {}
    continua = []
    notes = []
    for entry in rec["gamma"]:
        xs = entry["xs"][mask]
        for p in entry["products"]:
            prod = np.nan_to_num(tab1_eval(p["yield"], grid) * xs * p["probability"])
            if not np.any(prod > 0):
                continue
            if p["kind"] == "line":
                e = p["energy"]
                if p["primary"]:
                    notes.append(f"MT{entry['mt']}: primary photon {e:.6g} eV stored at its "
                                 "zero-incident-energy value")
                lines[e] = lines.get(e, 0.0) + prod
                continue
            inc = p["incident"]
            parts = [_spectrum_parts(s) for s in p["spectra"]]
            # Discrete parts -> lines. The k-th discrete photon of every
            # incident energy is the same transition; its energy may move
            # with the incident energy (two-body kinematics, e.g. the
            # hydrogen capture photon given in file 6). It is stored at its
            # value at the lowest incident energy where it appears, with its
            # incident-energy dependent share of the production.
            nd = max((len(lp) for lp, _ in parts), default=0)
            for k in range(nd):
                w = np.array([lp[k][1] if k < len(lp) else 0.0 for lp, _ in parts])
                es = [lp[k][0] for lp, _ in parts if k < len(lp)]
                e = es[0]
                if max(es) > 1.001 * min(es):
                    notes.append(f"MT{entry['mt']}: line {e:.6g} eV moves with incident energy "
                                 f"(up to {max(es):.6g} eV); stored at its low-energy value")
                lines[e] = lines.get(e, 0.0) + prod * np.interp(grid, inc, w)
            wc = np.array([c[0] if c is not None else 0.0 for _, c in parts])
            if np.any(wc > 0) and known is not None:
                production = prod * np.interp(grid, inc, wc)
                live = np.any(np.nan_to_num(production) > 0)
                continua.append({"mt": entry["mt"], "production": production,
                                 "spectra": known.pop(0) if live else [(0.0, None, None)]})
            elif np.any(wc > 0):
                spectra = []
                for ein, (_, c) in zip(inc, parts):
                    if c is None or c[0] <= 0:
                        continue
                    x, d, _ = _normalised_density(c[1], c[2], c[3])
                    if spectra and spectra[-1][0] == ein:
                        continue
                    spectra.append((float(ein), x, d))
                # An interior spectrum equal to both neighbours is what the
                # blending between them gives anyway: leave it out.
                keep = [0] + [i for i in range(1, len(spectra) - 1)
                              if not (_same(spectra[i], spectra[i - 1])
                                      and _same(spectra[i], spectra[i + 1]))]
                if len(spectra) > 1:
                    keep.append(len(spectra) - 1)
                spectra = [spectra[i] for i in keep]
                continua.append({"mt": entry["mt"], "production": prod * np.interp(grid, inc, wc),
                                 "spectra": spectra})
    lines = {e: np.nan_to_num(p) for e, p in lines.items() if np.any(np.nan_to_num(p) > 0)}
    for c in continua:
        c["production"] = np.nan_to_num(c["production"])
    if known:
        raise ValueError("stage-2 continuum does not match the evaluation")
    return grid, lines, continua, notes


def _continuum_mean_energy(c, grid, mean=None):
    mean = mean or _mean_energy
    if c["spectra"][0][1] is None:       # no production, no spectra (extract)
        return np.zeros_like(grid)
    ein = np.array([s[0] for s in c["spectra"]])
    em = np.nan_to_num(np.array([mean(s[1], s[2]) for s in c["spectra"]]))
    return np.interp(grid, ein, em)


def energy_production(grid, lines, continua, mean=None):
    """The evaluation's total photon-energy production S(E) on its grid, its
    continuum part and the mean photon energy of each continuum reaction
    there. The thinning tolerances and the choice of the lines left out use
    the mean photon energies of _mean_energy (as the stage-2 cache was built
    with them); the checks against the evaluation pass mean=_mean_energy_fine."""
    cont_ebar = [_continuum_mean_energy(c, grid, mean) for c in continua]
    S = np.zeros_like(grid)
    for e, p in lines.items():
        S += e * p
    S_cont = np.zeros_like(grid)
    for c, eb in zip(continua, cont_ebar):
        S_cont += c["production"] * eb
    return S + S_cont, S_cont, cont_ebar


def dropped_lines(lines, S):
    """The lines left out: the weakest (by their largest share of S) while
    the left-out lines together stay below DROP_TOL of S everywhere. Every
    line whose share never reaches LINE_DROP is a candidate; past DROP_TOL
    the rest is kept whatever its share."""
    with np.errstate(divide="ignore", invalid="ignore"):
        share = {e: float(np.nanmax(np.where(S > 0, e * lines[e] / S, 0.0))) for e in lines}
    dropped_sum = np.zeros_like(S)
    drop = set()
    for e in sorted(lines, key=lambda e: share[e]):
        if share[e] >= LINE_DROP:
            break
        trial = dropped_sum + e * lines[e]
        if np.all(trial <= DROP_TOL * S + 1e-300):
            dropped_sum = trial
            drop.add(e)
        else:
            break
    return drop


# ----------------------------------------------------------------- thinning
def _thin_weighted(x, Y, W, tol, row_tol=None):
    """Greedy thinning of several columns sharing x: a segment is accepted when
    |sum_c W[c] (approx_c - ref_c)| <= tol at every interior point and, with
    row_tol (one row per column), |approx_c - ref_c| <= row_tol[c] there."""
    n = len(x)
    Y = np.atleast_2d(Y)
    W = np.atleast_2d(W)

    def ok(i, j):
        if j <= i + 1:
            return True
        xs = x[i + 1:j]
        approx = th.interp(x[i], Y[:, i:i + 1], x[j], Y[:, j:j + 1], xs[None, :])
        d = approx - Y[:, i + 1:j]
        err = np.abs(np.sum(W[:, i + 1:j] * d, axis=0))
        if not np.all(err <= tol[i + 1:j]):
            return False
        return row_tol is None or bool(np.all(np.abs(d) <= row_tol[:, i + 1:j]))

    keep = th.greedy_ends(n, ok)
    return np.asarray(keep)


def first_stored(row):
    """Index of the first value a line stores: the values before it are zero
    and stay implicit; the zero just below the threshold is kept so the rise
    from zero interpolates as it would on the full grid."""
    nz = np.nonzero(row > 0)[0]
    if len(nz) == 0:
        return len(row) - 1
    return max(0, nz[0] - 1)


def stored_values(P):
    return int(sum(P.shape[1] - first_stored(r) for r in P))


def _start_index(prod_rows):
    """First grid index to keep: the last point where all rows are still zero
    before production starts (so thresholds interpolate linearly from 0)."""
    nz = np.nonzero(np.any(prod_rows > 0, axis=0))[0]
    if len(nz) == 0:
        return None
    return max(0, nz[0] - 1)


def _average_rows(x, rows, e_avg):
    out = []
    for r in rows:
        xa, ya = th.average_below(x, r, e_avg, GAMMA_PER_DECADE)
        out.append(ya)
    return xa, np.array(out)


def _mean_energy_fine(x, p):
    """Mean photon energy by fine quadrature of the run-time rule (the
    uniform sampling of _mean_energy, which stage 2 keeps using for its
    tolerances, misses steps of histogram spectra by up to a few per cent)."""
    smp = pg.samples(x, p)
    return float(np.sum(smp[0] * smp[1])) if smp is not None else 0.0


def _reference_grid(grid, S, ea):
    """Incident energies, reference photon-energy production and the mask of
    the points that count: the evaluation's pointwise grid, or below the
    averaging energy ea the ladder bin centres with 1/E-weighted averages."""
    if ea is not None:
        xr, ref = th.average_below(grid, S, ea, GAMMA_PER_DECADE)
        use = np.ones(len(xr), bool)
        use[0] = False
        use[xr == xr[np.searchsorted(xr, ea) if ea in xr else 0]] = False
    else:
        xr, ref = grid, S
        use = np.ones(len(xr), bool)
    return xr, ref, use


def evaluation_reference(rec: dict, ea):
    """The check grid of build_record for a stage-1 record: (incident
    energies, total photon-energy production of the evaluation, mask)."""
    grid, lines, continua, _ = extract(rec)
    S = energy_production(grid, lines, continua)[0]
    return _reference_grid(grid, S, ea)


def line_reference(rec, ea):
    """The evaluation's lines on the check grid of build_record: (incident
    energies, total photon-energy production, mask, energies of the lines
    kept, their photon-energy productions E_k sigma_k (lines x energies),
    energies of the lines left out, the share of the total they carry
    together, the total as stage 2 measures shares). rec: a stage-1 record
    or its extract()."""
    grid, lines, continua, _ = extract(rec) if isinstance(rec, dict) else rec
    S2 = energy_production(grid, lines, continua)[0]
    drop = dropped_lines(lines, S2)
    S = energy_production(grid, lines, continua, _mean_energy_fine)[0]
    E = np.array(sorted(e for e in lines if e not in drop))
    EP = np.array([e * lines[e] for e in E]).reshape(len(E), len(grid))
    dropped = sum((e * lines[e] for e in drop), np.zeros_like(grid))
    xr, ref, use = _reference_grid(grid, S, ea)
    if ea is not None:
        rows = _average_lines(grid, np.vstack([EP, dropped[None, :], S2[None, :]]), ea)[1]
        EP, dropped, S2 = rows[:-2], rows[-2], rows[-1]
    with np.errstate(divide="ignore", invalid="ignore"):
        dropped_share = np.where(S2 > 0, dropped / S2, 0.0)
    return xr, ref, use, E, EP, np.array(sorted(drop)), dropped_share, S2


def _average_lines(x, Y, ea):
    """th.average_below_rows for many lines: the lines that are zero up to
    the averaging energy (the inelastic lines above their thresholds, often
    hundreds) are only copied, their averages being zero; the result is the
    same."""
    x = np.asarray(x, float)
    Y = np.atleast_2d(np.asarray(Y, float))
    lo = x[0] if x[0] > 0 else x[1]
    e_top = th.ladder_edges(lo, ea, GAMMA_PER_DECADE)[-1]
    j = min(int(np.searchsorted(x, e_top, side="left")) + 2, len(x))
    active = np.any(Y[:, :j] != 0, axis=1)
    xa, Ya_active = th.average_below_rows(x, Y[active] if active.any() else Y[:1] * 0.0, ea,
                                          GAMMA_PER_DECADE)
    Ya = np.zeros((len(Y), len(xa)))
    Ya[active] = Ya_active if active.any() else 0.0
    above = x > e_top
    Ya[np.ix_(~active, np.arange(len(xa) - int(above.sum()), len(xa)))] = Y[~active][:, above]
    return xa, Ya


def stage2_line_rows(ext, info):
    """The evaluation's lines as stage 2 thinned them (build_record): the
    grid from the production threshold on, averaged below the record's
    averaging energy, and the lines merged as stage 2 merged them. Returns
    (grid, productions lines x grid, total photon-energy production S on
    that grid, line energies, the evaluated line energies each carries) or
    None without lines."""
    grid, lines, continua, _ = ext
    S = energy_production(grid, lines, continua)[0]
    drop = dropped_lines(lines, S)
    E = np.array(sorted(e for e in lines if e not in drop))
    if not len(E):
        return None
    P = np.array([lines[e] for e in E])
    s0 = _start_index(P)
    members = [(float(e),) for e in E]
    merged = info.get("lines_merged_width")
    if merged:
        du = np.diff(np.log(np.where(grid > 0, grid, grid[1])))
        E, P, _, members = _merge_lines_energy(E, P, du, merged[0])
    x = grid[s0:]
    rows = np.vstack([P[:, s0:], S[None, s0:]])
    ea = info.get("avg_energy")
    if ea is not None and ea > x[0] * 1.01:
        x, rows = _average_lines(x, rows, ea)
    return x, rows[:-1], rows[-1], E, members


def _subsequence(x, Y, xs, Ys):
    """Indices i (ascending) with x[i] == xs[j] and Y[:, i] == Ys[:, j] for
    every j, or None when (xs, Ys) is not a subsequence of (x, Y)."""
    idx = np.empty(len(xs), int)
    i = 0
    for j in range(len(xs)):
        while i < len(x) and not (x[i] == xs[j] and np.array_equal(Y[:, i], Ys[:, j])):
            i += 1
        if i == len(x):
            return None
        idx[j] = i
        i += 1
    return idx


def _between(x, P, keep):
    """Rows P interpolated under the run-time rule between the nodes keep."""
    seg = np.clip(np.searchsorted(keep, np.arange(len(x)), side="right") - 1, 0, len(keep) - 2)
    a, b = keep[seg], keep[seg + 1]
    return th.interp(x[a][None, :], P[:, a], x[b][None, :], P[:, b], x[None, :])


def held_points(x, EP, S, share, ea):
    """Where each line (rows of photon-energy production EP on the incident
    energies x) is held on its own: where it carries at least `share` (None:
    nowhere) of the record's photon-energy production S, and below the
    averaging energy ea or LINE_HELD_BELOW at least LINE_SHARE."""
    held = (EP >= share * S[None, :]) if share is not None else np.zeros(EP.shape, bool)
    held |= (x < max(ea or 0.0, LINE_HELD_BELOW))[None, :] & (EP >= LINE_SHARE * S[None, :])
    return held & (EP > 0)


def hold_each_line(out, info, ext, material):
    """The line block of a stage-2 record thinned again so that every line
    holds on its own: within LINE_EACH_TOL of its production at the points
    of the stage-2 grid that held_points gives, besides the stage-2
    criterion on the sum (see LINE_SHARES). Stage 2 holds only the weighted
    sum of the lines; in a record whose photon energy is mostly continuum
    that lets single lines trade errors of several per cent (N14 10.829 MeV
    +3.6 % against 5.269 MeV -0.9 % at thermal energy), and behind a thick
    shield one hard line can make the dose whatever its share at the source.
    The nodes stay stage-2 grid points (the evaluation, or its 1/E-weighted
    averages below the averaging energy). Returns the record, with the
    evaluated lines each line carries ('members'), the share held above the
    averaging energy (None: none) and the number of nodes added."""
    if out["lines"] is None:
        return out, None, 0
    ref = stage2_line_rows(ext, info)
    xg, E, Pg = out["lines"]
    x, Pr, S, Er, members = ref
    keep = _subsequence(x, Pr, xg, Pg) if len(Er) == len(E) and np.array_equal(Er, E) else None
    if keep is None:
        raise ValueError("stage-2 line block does not match the evaluation")
    ea = info.get("avg_energy")
    floor = 1e-12 * S.max()
    d = np.abs(_between(x, Pr, keep) - Pr)
    limit = stored_values(Pg) * (1 + LINE_GROWTH[material]) + LINE_GROWTH_MIN
    best = None
    for share in LINE_SHARES + (None,):
        held = held_points(x, E[:, None] * Pr, S, share, ea)
        # (relative to each value, with no floor: a record's production spans
        # up to eleven decades, from thermal capture to MeV)
        row_tol = np.where(held, LINE_EACH_TOL * Pr, np.inf)
        if np.all(d <= row_tol):
            return dict(out, members=members), share, 0
        # thinned again under both criteria, the sum one as in stage 2
        ia = _thin_weighted(x, Pr, E[:, None] * np.ones_like(Pr), LINE_TOL * S + floor, row_tol)
        best = (share, ia)
        if stored_values(Pr[:, ia]) <= limit:
            break
    share, ia = best
    return dict(out, members=members, lines=(x[ia], Er, Pr[:, ia])), share, len(ia) - len(keep)


def line_deviation(reference, compiled, members, share, ea):
    """Largest deviation of the compiled lines from the evaluation's, each
    compiled line against the evaluated lines it carries (itself, or the
    lines merged into it): |E_c sigma_c - sum_k E_k sigma_k| / sum_k E_k
    sigma_k at the points of the check grid where held_points holds it
    (share: the share held above the averaging energy ea). reference:
    line_reference(); compiled: (incident grid, energies, productions lines
    x grid) as compiled in; members: per compiled line, the evaluated line
    energies it carries (None: its own energy). Returns (deviation, line
    energy (eV), incident energy (eV), the evaluated lines kept that no
    compiled line carries)."""
    xr, _, use, E, EP = reference[:5]
    S = reference[7]
    xg, Ec, Pc = compiled
    if members is None:
        members = [(float(e),) for e in Ec]
    owner = {e: c for c, ms in enumerate(members) for e in ms}
    carrier = np.array([owner.get(float(e), -1) for e in E], int)
    missing = [float(e) for e, c in zip(E, carrier) if c < 0]
    worst = (0.0, None, None)
    for c in range(len(Ec)):
        ref = EP[carrier == c].sum(axis=0)
        m = use & held_points(xr, ref[None, :], S, share, ea)[0]
        if not np.any(m):
            continue
        got = Ec[c] * np.nan_to_num(th.evaluate(xg, Pc[c], xr[m]))
        dev = np.abs(got - ref[m]) / ref[m]
        k = int(np.argmax(dev))
        if dev[k] > worst[0]:
            worst = (float(dev[k]), float(Ec[c]), float(xr[m][k]))
    return worst + (missing,)


def build_record(rec: dict):
    grid, lines, continua, notes = extract(rec)
    if not lines and not continua:
        return None, {"notes": notes}
    S, S_cont, cont_ebar = energy_production(grid, lines, continua)
    Smax = S.max()
    floor = 1e-12 * Smax
    drop = dropped_lines(lines, S)
    kept = [e for e in sorted(lines) if e not in drop]
    E = np.array(kept)
    P = np.array([lines[e] for e in kept]) if kept else np.zeros((0, len(grid)))
    s0_lines = _start_index(P) if kept else None
    conts = []
    for c, eb in zip(continua, cont_ebar):
        s0 = _start_index(c["production"][None, :])
        if s0 is not None:
            conts.append((c, eb, s0))

    def averaged(x, rows, ea):
        if ea is None or ea <= x[0] * 1.01:
            return x, rows
        return th.average_below_rows(x, rows, ea, GAMMA_PER_DECADE)

    def make(ea, E, P):
        """Thinned tables of every component, averaged below ea (None: pointwise)."""
        lines_t = None
        if len(E):
            x = grid[s0_lines:]
            xa, rows = averaged(x, np.vstack([P[:, s0_lines:], S[None, s0_lines:]]), ea)
            Pa, Sa = rows[:-1], rows[-1]
            ia = _thin_weighted(xa, Pa, E[:, None] * np.ones_like(Pa), LINE_TOL * Sa + floor)
            lines_t = (xa[ia], Pa[:, ia])
        cont_t = []
        for c, eb, s0 in conts:
            x = grid[s0:]
            rows = np.vstack([c["production"][s0:], eb[s0:], S[s0:], S_cont[s0:]])
            xa, rows = averaged(x, rows, ea)
            y, ebx, Sa, Sca = rows
            with np.errstate(divide="ignore", invalid="ignore"):
                tol = CONTINUUM_TOL * np.where(Sca > 0, y * ebx * Sa / Sca, 0.0) + floor
            ia = _thin_weighted(xa, y[None, :], ebx[None, :], tol)
            cont_t.append((xa[ia], y[ia]))
        return lines_t, cont_t

    def fits(t):
        lt, ct = t
        ok = lt is None or stored_values(lt[1]) <= LINE_BUDGET
        return ok and all(len(x) <= CONTINUUM_MAX_POINTS for x, _ in ct)

    tables = make(None, E, P)
    ea = None
    if not fits(tables):
        # One averaging energy for the whole record, on the bin ladder in
        # steps of 1/10 decade: the lowest that brings every table within
        # budget (bisection; the sizes fall as the energy rises).
        cands = th.ladder(grid[0] if grid[0] > 0 else grid[1], grid[-1], GAMMA_PER_DECADE, 5)
        lo, hi, best = 0, len(cands) - 1, None
        while lo <= hi:
            mid = (lo + hi) // 2
            t = make(cands[mid], E, P)
            if fits(t):
                best, hi = (cands[mid], t), mid - 1
            else:
                lo = mid + 1
        if best is None:
            # Still over budget with everything averaged: merge lines of
            # nearly equal energy (window widening from 0.25 %) into one line
            # at their production-weighted mean energy.
            # No line moves by more than MAX_LINE_SHIFT: the record may stay
            # over the budget here (compact() sizes it).
            ea = cands[-1] if len(cands) else None
            width = MERGE_START
            du = np.diff(np.log(np.where(grid > 0, grid, grid[1])))
            while True:
                Em, Pm, shift, members = _merge_lines_energy(E, P, du, width)
                t = make(ea, Em, Pm)
                if fits(t) or width >= MAX_LINE_SHIFT:
                    break
                width = min(2 * width, MAX_LINE_SHIFT)
            notes.append(f"{len(E)} lines merged into {len(Em)} within {100 * width:g} % "
                         "in energy to fit the line budget")
            info_merge = [width, shift]
            E, P = Em, Pm
            best = (ea, t)
        else:
            info_merge = None
        ea, tables = best
    else:
        info_merge = None
    if info_merge is None:
        members = [(float(e),) for e in E]
    lines_t, cont_t = tables
    out = {"lines": None, "continuum": [], "members": members}
    info = {"lines": len(E), "lines_dropped": len(drop), "notes": notes,
            "avg_energy": None if ea is None else float(ea), "lines_merged_width": info_merge}
    if lines_t is not None:
        out["lines"] = (lines_t[0], E, lines_t[1])
        info["line_points"] = len(lines_t[0])
        info["line_values"] = stored_values(lines_t[1])
    info["continuum_points"] = []
    for (xc, yc), (c, eb, s0) in zip(cont_t, conts):
        out["continuum"].append((xc, yc, c["spectra"], c["mt"]))
        info["continuum_points"].append(len(xc))
    # Check: total photon-energy production on the reference grid (the
    # evaluation's pointwise grid; below the averaging energy the ladder
    # bin centres with 1/E-weighted averages of the pointwise production).
    xr, ref, use = _reference_grid(grid, S, ea)
    got = np.zeros_like(xr)
    if out["lines"] is not None:
        xg, Eg, Pg = out["lines"]
        for k in range(len(Eg)):
            got += Eg[k] * np.nan_to_num(th.evaluate(xg, Pg[k].astype(np.float32).astype(float), xr))
    ebr = [np.interp(xr, grid, eb) for _, eb, _ in conts]
    for (xc, yc, _, _), eb in zip(out["continuum"], ebr):
        got += np.nan_to_num(th.evaluate(xc, yc, xr)) * eb
    m = use & np.isfinite(ref) & np.isfinite(got) & (ref > 1e-6 * Smax)
    info["dev_points"] = int(np.sum(m))
    info["max_dev"] = float(np.max(np.abs(got[m] - ref[m]) / ref[m])) if np.any(m) else 0.0
    return out, info


# Size reduction, applied to the stage-2 records (cheap to redo). The
# thinned evaluations would take far more than the module's size budget
# (mostly continuum spectra: some 85,000 tabulated at the reactions' own
# incident energies), so:
# * the continuum reactions of a nuclide are summed into one: the total
#   continuum production Y(E) and the production-weighted mixture of the
#   reactions' spectra. Only the sum reaches a dose, and the mixture needs
#   far fewer tabulated spectra than its parts: a weak reaction's spectra
#   matter only in proportion to its production;
# * the mixture is tabulated at the incident energies where blending the
#   kept neighbours would not reproduce it: greedy, so that the blend
#   reproduces the mixture's mean photon energy within SPECTRUM_MEAN_TOL at
#   every candidate energy (every tabulated incident energy and production
#   grid point of the reactions). The photon-energy production is Y times
#   that mean, and the blend is linear in the incident energy;
# * every kept spectrum lies on the common photon-energy grid
#   (photon_grid.py), which conserves its probability and mean photon energy
#   and makes the blend of two spectra an exact linear blend;
# * Y is thinned under the run-time rule so that its error times the mean
#   photon energy stays within CONTINUUM_THIN of the total photon-energy
#   production (widened until at most CONTINUUM_MAX points); a single
#   reaction keeps its stage-2 grid;
# * a line block above LINE_VALUES_MAX stored values merges lines of nearly
#   equal energy (window widening from 0.25 % up to MAX_LINE_SHIFT, 0.5 %)
#   into one line at their production-weighted mean energy, its production
#   scaled so that the photon-energy production stays exact at every
#   incident energy. No line moves by more than MAX_LINE_SHIFT, so a block
#   may stay above LINE_VALUES_MAX.
# Nuclides outside the material table (never reached by a composition) get
# the larger tolerances and tighter limits. gamma_records measures every
# compiled record against the evaluation on build_record's check grid.
SPECTRUM_MEAN_TOL = {True: 0.005, False: 0.02}
CONTINUUM_THIN = {True: 0.004, False: 0.01}
LINE_VALUES_MAX = {True: 10000, False: 1500}
CONTINUUM_MAX = {True: 4000, False: 1500}  # points; the tolerance widens until it fits
MERGE_START = 0.0025
# A merged line stands at most this far (relative) from the energy of every
# line it carries: the photons it emits then see the attenuation and dose
# coefficients of their own energy (within a fraction of a per cent).
MAX_LINE_SHIFT = 0.005
LINE_MERGE_TOL = 0.003
LINE_MERGE_EACH = LINE_CHECK_TOL - LINE_EACH_TOL


def select_spectra(means, energies, tol):
    """Indices of the spectra to keep: greedy from the first, each step as
    long as linear interpolation of the mean photon energy between the kept
    ends reproduces every candidate in between within tol (relative)."""
    n = len(means)
    if n <= 2:
        return list(range(n))
    m = np.asarray(means, float)
    e = np.asarray(energies, float)

    def ok(a, c):
        mid = np.arange(a + 1, c)
        if len(mid) == 0:
            return True
        approx = m[a] + (m[c] - m[a]) * (e[mid] - e[a]) / (e[c] - e[a])
        return bool(np.all(np.abs(approx - m[mid]) <= tol * np.abs(m[mid])))

    return th.greedy_ends(n, ok)


def _blend(eins, dens, e):
    """The lookup's spectrum at incident energy e from node densities dens
    (rows) tabulated at eins: end spectra outside, linear blend inside."""
    n = len(eins)
    if n == 1 or e < eins[0]:
        return dens[0]
    if e > eins[-1]:
        return dens[-1]
    k = min(int(np.searchsorted(eins, e, side="right")) - 1, n - 2)
    f = (e - eins[k]) / (eins[k + 1] - eins[k])
    return dens[k] + f * (dens[k + 1] - dens[k])


def _left_values(x, y, at):
    """Values of a table at the energies `at` approached from below: at a
    repeated energy (a jump) the value before the jump, elsewhere the
    run-time rule; 0 outside the table."""
    out = np.nan_to_num(th.evaluate(x, y, at))
    k = np.searchsorted(x, at, side="left")
    hit = (k < len(x)) & (x[np.minimum(k, len(x) - 1)] == at)
    out[hit] = y[k[hit]]
    return out


def _summed_production(tables):
    """Sum of production tables [(x, y)] on the union of their grids. An
    energy where any table jumps (a repeated energy: the 1/E-averaged
    stretches are steps) is kept twice, with the sums from below and from
    above, so the sum jumps where its parts do."""
    xs = np.unique(np.concatenate([x for x, _ in tables]))
    xs = xs[xs > 0] if np.any(xs > 0) else xs
    jumps = np.unique(np.concatenate([x[1:][x[1:] == x[:-1]] for x, _ in tables]))
    right = sum(np.where((v := np.nan_to_num(th.evaluate(x, y, xs))) > 0, v, 0.0) for x, y in tables)
    grid = np.sort(np.concatenate([xs, jumps]), kind="stable")
    Y = np.empty(len(grid))
    is_jump = np.isin(xs, jumps)
    left = sum(np.where((v := _left_values(x, y, xs)) > 0, v, 0.0) for x, y in tables)
    # positions: each energy once, a jump energy twice (below, then above)
    pos = np.searchsorted(grid, xs, side="left")
    Y[pos] = np.where(is_jump, left, right)
    Y[pos[is_jump] + 1] = right[is_jump]
    return grid, Y


def mixture(continuum, material, total_production, tighten=1.0):
    """One continuum reaction standing for all of a record's: (incident grid,
    production, kept spectra [(incident energy, node energies, densities)],
    info) or None when no reaction has a spectrum."""
    parts = []
    nsp = 0
    for xc, yc, spectra, _ in continuum:
        nsp += len(spectra)
        mapped = [(ein, pg.map_spectrum(x, d)) for ein, x, d in spectra]
        mapped = [(ein, d) for ein, d in mapped if d is not None]
        if mapped:
            parts.append((xc, yc, np.array([m[0] for m in mapped]), np.array([m[1] for m in mapped])))
    if not parts:
        return None
    grid, Y = _summed_production([(p[0], p[1]) for p in parts])
    # from the zero below the first production to the zero after the last
    # (the run-time rule falls linearly to it)
    nz = np.nonzero(Y > 0)[0]
    lo, hi = max(nz[0] - 1, 0), min(nz[-1] + 1, len(Y) - 1)
    e_top = grid[nz[-1]]  # the last energy with production
    grid, Y = grid[lo:hi + 1], Y[lo:hi + 1]

    def weights(at):
        w = np.array([np.nan_to_num(th.evaluate(p[0], p[1], at)) for p in parts])
        return np.where(w > 0, w, 0.0)

    if len(parts) > 1:
        # The sum is exact at the union's points, but between them the
        # run-time rule interpolates the sum, not its parts (a part rising
        # linearly from its threshold zero and another falling log-log do not
        # add up to a log-log segment). Points are added at the logarithmic
        # midpoints where that matters, until it no longer does.
        for _ in range(12):
            a, b = grid[:-1], grid[1:]
            ok = b > a
            mid = np.where(a > 0, np.sqrt(np.abs(a * b)), 0.5 * (a + b))[ok]
            approx = th.interp(a[ok], Y[:-1][ok], b[ok], Y[1:][ok], mid)
            true = weights(mid).sum(axis=0)
            bad = np.abs(approx - true) > 0.25 * tighten * CONTINUUM_THIN[material] * true + 1e-12 * Y.max()
            if not np.any(bad):
                break
            grid = np.concatenate([grid, mid[bad]])
            Y = np.concatenate([Y, true[bad]])
            order = np.argsort(grid, kind="stable")
            grid, Y = grid[order], Y[order]
    # Candidates: the production grid and every tabulated incident energy
    # within it.
    eins = np.concatenate([p[2] for p in parts])
    cand = np.unique(np.concatenate([grid, eins[(eins >= grid[0]) & (eins <= grid[-1])]]))

    yc = weights(cand)
    # Where the production falls to zero at the ends of its range (the
    # linear rule runs to a zero point), the mixture there is its limit from
    # inside: the reactions' shares just below the upper end, just above the
    # lower one. Without it the last spectrum kept would stop short of the
    # top of the range.
    dead = yc.sum(axis=0) == 0
    if np.any(dead):
        inward = np.where(cand > e_top, cand * (1 - 1e-9), cand * (1 + 1e-9))
        yc[:, dead] = weights(inward[dead])
    Yc = yc.sum(axis=0)
    live = Yc > 0
    cand, yc, Yc = cand[live], yc[:, live], Yc[live]
    mix = np.zeros((len(cand), len(pg.GRID)))
    for r, p in enumerate(parts):
        for i, e in enumerate(cand):
            if yc[r, i] > 0:
                mix[i] += yc[r, i] * _blend(p[2], p[3], e)
    # (a blend can round a zero to -1e-27; a density is never negative)
    mix = np.maximum(mix / Yc[:, None], 0.0)
    means = [pg.trapezoid_moments(pg.GRID, d)[1] for d in mix]
    keep = select_spectra(means, cand, tighten * SPECTRUM_MEAN_TOL[material])
    kept = [(float(cand[k]), mix[k]) for k in keep]
    spectra = [(ein, pg.GRID[s:s + len(d)], d) for ein, s, d in pg.trim(kept)]
    # The production, thinned under the run-time rule as stage 2 thins each
    # reaction: an error in Y at E costs Y's error times the mixture's mean
    # energy, allowed up to CONTINUUM_THIN of the record's total photon-energy
    # production S(E) (lines included). A single reaction keeps its stage-2
    # grid, which was thinned that way already.
    tol = tighten * CONTINUUM_THIN[material]
    if len(parts) == 1:
        xt, yt = parts[0][0], parts[0][1]
        live = np.nonzero(yt > 0)[0]
        lo1, hi1 = max(live[0] - 1, 0), min(live[-1] + 1, len(yt) - 1)
        xt, yt = xt[lo1:hi1 + 1], yt[lo1:hi1 + 1]
    else:
        ebar = np.interp(grid, cand, means)
        S = np.maximum(total_production(grid), Y * ebar)
        # S can rise steeply between two grid points (a line switching on at
        # its threshold): each point is held to the smaller S of its
        # neighbourhood, so the interpolated stretch in between is held to
        # it too.
        S = np.minimum(S, np.minimum(np.concatenate([S[:1], S[:-1]]), np.concatenate([S[1:], S[-1:]])))
        floor = 1e-9 * float(np.max(Y * ebar))
        while True:
            keep = _thin_weighted(grid, Y[None, :], ebar[None, :], tol * S + floor)
            if len(keep) <= CONTINUUM_MAX[material] / tighten or tol >= 0.5:
                break
            tol *= 1.5
        xt, yt = grid[keep], Y[keep]
    info = {"spectra": (nsp, len(spectra)), "continuum_reactions_summed": len(parts),
            "continuum_thin": tol, "continuum_points": [len(xt)],
            "spectrum_candidates": len(cand)}
    return xt, yt, spectra, info


def _merge_lines_energy(E, P, du, width, members=None):
    """Lines (E ascending) merged into one at the production-weighted mean
    energy (weights: production integrated over lethargy) where every
    evaluated line they carry lies within `width` (relative) of the lowest
    of them, with the production scaled so that E_merged * P_merged(E) =
    sum_k E_k P_k(E) at every incident energy. members: per line, the
    evaluated line energies it carries already (a line merged before; by
    default each line is its own). Returns the merged energies and
    productions, the largest relative distance of a merged line from an
    evaluated line it carries (at most `width`, also where lines merged
    before are merged again) and the members of the merged lines."""
    if members is None:
        members = [(float(e),) for e in E]
    lo = np.array([min(m) for m in members])
    hi = np.array([max(m) for m in members])
    w = np.sum(0.5 * (P[:, 1:] + P[:, :-1]) * du[None, :], axis=1)
    # Only lines that start at the same grid point are merged: the run-time
    # rule interpolates a line linearly from its threshold zero and log-log
    # above, so a sum of lines with different thresholds would interpolate
    # differently from its parts.
    first = np.array([first_stored(r) for r in P])
    groups = []
    open_groups = {}
    for k in range(len(E)):
        g = open_groups.get(first[k])
        if g is not None and hi[k] <= lo[g[0]] * (1 + width):
            g.append(k)
        else:
            g = [k]
            open_groups[first[k]] = g
            groups.append(g)
    groups.sort(key=lambda g: g[0])
    Em = np.array([np.sum(E[g] * w[g]) / np.sum(w[g]) if np.sum(w[g]) > 0 else E[g[0]]
                   for g in groups])
    Pm = np.array([(E[g, None] * P[g]).sum(axis=0) / em for g, em in zip(groups, Em)])
    Mm = [tuple(sorted(e for k in g for e in members[k])) for g in groups]
    # the farthest evaluated line of a group is its lowest or its highest
    shift = max((max(abs(em - m[0]) / m[0], abs(em - m[-1]) / m[-1]) for em, m in zip(Em, Mm)),
                default=0.0)
    order = np.argsort(Em, kind="stable")
    return Em[order], Pm[order], shift, [Mm[k] for k in order]


def _merge_to_budget(out, material, tighten=1.0):
    """The line block of a stage-2 record merged down to the line budget.
    The merge keeps the photon-energy production exact at the grid points;
    between them a merged line interpolates as a whole. Where that changes
    the record's total photon-energy production by more than LINE_MERGE_TOL,
    or a merged line's own by more than LINE_MERGE_EACH where it carries at
    least LINE_SHARE of the total, checked at 4 points per
    grid interval, the budget is doubled, at most twice: (xg, energies,
    productions), members of the lines, (lines before, after, window,
    budget, largest shift of a line from an evaluated line it carries)."""
    xg, E, P = out["lines"]
    members = out.get("members")
    du = np.diff(np.log(np.where(xg > 0, xg, xg[xg > 0][0])))
    lx = np.log(xg[xg > 0])
    dense = np.unique(np.exp(np.concatenate([lx, lx[:-1] + 0.25 * np.diff(lx),
                                             lx[:-1] + 0.5 * np.diff(lx), lx[:-1] + 0.75 * np.diff(lx)])))
    total = np.nan_to_num(production(out, dense, _mean_energy))
    each = np.array([E[k] * np.nan_to_num(th.evaluate(xg, P[k], dense)) for k in range(len(E))])
    orig = each.sum(axis=0)
    budget = LINE_VALUES_MAX[material]
    m = total > 1e-6 * total.max()
    owner = {e: j for j, ms in enumerate(members or [(e,) for e in E]) for e in ms}
    for _ in range(3):
        width = MERGE_START
        while True:
            Em, Pm, shift, Mm = _merge_lines_energy(E, P, du, width, members)
            if stored_values(Pm) <= budget or width >= MAX_LINE_SHIFT:
                break
            width = min(1.5 * width, MAX_LINE_SHIFT)
        got_each = np.array([Em[k] * np.nan_to_num(th.evaluate(xg, Pm[k], dense))
                             for k in range(len(Em))])
        ok = np.all(np.abs(got_each.sum(axis=0)[m] - orig[m])
                    <= tighten * LINE_MERGE_TOL * total[m])
        if ok and len(Em) < len(E):
            # each merged line against the stage-2 lines it carries
            for k in range(len(Em)):
                parts = sorted({owner[e] for e in Mm[k]})
                if len(parts) < 2:
                    continue
                ref = each[parts].sum(axis=0)[m]
                held = held_points(dense[m], ref[None, :], total[m],
                                   *out.get("held", (None, None)))[0]
                if not np.all(np.abs(got_each[k][m] - ref)[held]
                              <= tighten * LINE_MERGE_EACH * ref[held]):
                    ok = False
                    break
        if ok:
            break
        budget *= 2
    return (xg, Em, Pm), Mm, (len(E), len(Em), width, budget, shift)


def _line_production(xg, E, P, xr):
    """Photon-energy production of a line block on the incident energies xr."""
    got = np.zeros(len(xr))
    for k in range(len(E)):
        got += E[k] * np.nan_to_num(th.evaluate(xg, P[k], xr))
    return got


def _trapezoid_mean(x, p):
    return pg.trapezoid_moments(x, p)[1]


def _as_stored(v):
    """Values as the module stores them (float32), widened back."""
    return np.asarray(v, np.float32).astype(float)


def production(out, xr, mean, stored=False):
    """Total photon-energy production (eV b) of a record on the incident
    energies xr as the lookups give it: lines by the run-time rule, the
    continuum by its production times the mean energy (by `mean`) of its
    spectrum, blended linearly between tabulated incident energies (the end
    spectra outside them). stored: line and continuum values rounded to
    float32 first, as compiled in."""
    rounded = _as_stored if stored else (lambda v: v)
    got = np.zeros(len(xr))
    if out["lines"] is not None:
        xg, E, P = out["lines"]
        got += _line_production(xg, E, [rounded(p) for p in P], xr)
    for xc, yc, spectra, _ in out["continuum"]:
        y = np.nan_to_num(th.evaluate(xc, rounded(yc), xr))
        ein = np.array([sp[0] for sp in spectra])
        em = np.array([mean(sp[1], sp[2]) for sp in spectra])
        got += np.where(y > 0, y, 0.0) * np.interp(xr, ein, em)
    return got


def deviation(reference, got):
    """Largest relative deviation from a reference (xr, production, mask) at
    the points where the production is above 1e-6 of its maximum."""
    _, ref, use = reference
    m = use & np.isfinite(ref) & (ref > 1e-6 * np.nanmax(ref))
    return float(np.max(np.abs(got[m] - ref[m]) / ref[m])) if np.any(m) else 0.0


def compact_checked(out, info, material, rec):
    """compact, checked against the evaluation on build_record's grid. For
    nuclides of the material table it is tightened (tolerances halved, up
    to three times) while the compiled record misses the total
    photon-energy production by more than GAMMA_RTOL and the stage-2 record
    itself does not. The others, which no composition reaches, keep the
    looser limits within the size budget; their deviation is reported."""
    ext = extract(rec, [c[2] for c in out["continuum"]])
    out, share, added = hold_each_line(out, info, ext, material)
    info = dict(info, line_share=share, line_nodes_added=added)
    ea = info.get("avg_energy")
    out = dict(out, held=(share, ea))  # for the merge's check of each merged line
    lref = line_reference(ext, ea)
    reference = lref[:3]
    stage2_dev = deviation(reference, production(out, reference[0], _mean_energy_fine))
    for tighten in (1.0, 0.5, 0.25, 0.125) if material else (1.0,):
        cout, cinfo = compact(out, info, material, tighten)
        dev = deviation(reference, production(cout, reference[0], _trapezoid_mean, stored=True))
        if dev <= GAMMA_RTOL or dev <= stage2_dev + 0.001:
            break
    line_dev = (0.0, None, None, [])
    if cout["lines"] is not None:
        xg, E, P = cout["lines"]
        line_dev = line_deviation(lref, (xg, E, _as_stored(P)), cout["members"], share, ea)
        if line_dev[0] > LINE_CHECK_TOL and cinfo.get("lines_merged_to_budget"):
            # the merge cost a line its accuracy: keep the lines of stage 2
            cout, cinfo = compact(out, info, material, tighten, merge=False)
            dev = deviation(reference, production(cout, reference[0], _trapezoid_mean, stored=True))
            xg, E, P = cout["lines"]
            line_dev = line_deviation(lref, (xg, E, _as_stored(P)), cout["members"], share, ea)
            cinfo["notes"] = list(cinfo.get("notes", [])) + [
                "line merge of the size reduction left out: it moved a line's production by more "
                f"than {100 * LINE_CHECK_TOL:g} %"]
    cinfo["compiled_dev"] = dev
    cinfo["stage2_dev"] = stage2_dev
    cinfo["tightened"] = tighten
    cinfo["line_dev"] = list(line_dev[:3])
    cinfo["lines_unaccounted"] = line_dev[3]
    cinfo["dropped_share"] = float(np.max(lref[6][lref[2]], initial=0.0))
    return cout, cinfo


def compact(out, info, material, tighten=1.0, merge=True):
    """Size reduction of a stage-2 record (see the constants above), with the
    tolerances multiplied and the continuum point limit divided by
    `tighten`; merge False: no line merge (the lines of stage 2 as they
    are)."""
    info = dict(info)
    conts = []
    info["spectra"] = (sum(len(c[2]) for c in out["continuum"]), 0)
    info["continuum_points"] = []
    if out["continuum"]:
        m = mixture(out["continuum"], material, lambda x: production(out, x, _mean_energy), tighten)
        if m is not None:
            xt, yt, spectra, minfo = m
            conts.append((xt, yt, spectra, 0))
            info.update(minfo)
    lines = out["lines"]
    members = out.get("members")
    if lines is not None and members is None:
        members = [(float(e),) for e in lines[1]]
    if lines is not None and merge and stored_values(lines[2]) > LINE_VALUES_MAX[material]:
        lines, members, merge_info = _merge_to_budget(out, material, tighten)
        info["lines_merged_to_budget"] = merge_info
        info["lines"] = len(lines[1])
    if lines is not None:
        info["line_points"] = len(lines[0])
        info["line_values"] = stored_values(lines[2])
        # which evaluated lines each merged line carries (the line-energy
        # and per-line checks of the validation report read them)
        info["merged_lines"] = [[float(e), list(ms)] for e, ms in zip(lines[1], members)
                                if len(ms) > 1]
    info["material_nuclide"] = material
    return {"lines": lines, "continuum": conts, "members": members}, info


def compact_params(material):
    """What the size reduction of a record depends on besides its stage-2
    record (the key of its cache entry)."""
    return ("compact", 6, GAMMA_PARAMS, material, LINE_SHARE, LINE_HELD_BELOW, LINE_SHARES,
            LINE_GROWTH[material], LINE_GROWTH_MIN, LINE_EACH_TOL,
            LINE_CHECK_TOL, SPECTRUM_MEAN_TOL[material], CONTINUUM_THIN[material],
            LINE_VALUES_MAX[material], CONTINUUM_MAX[material], MERGE_START, MAX_LINE_SHIFT,
            LINE_MERGE_TOL, GAMMA_RTOL, len(pg.GRID), float(pg.GRID[-1]))


def compacted_record(cache, rel_file, material, stage2):
    """compact_checked of a stage-2 record, cached beside stage 2 (the
    per-line thinning and the check against the evaluation read the stage-1
    record, which takes a few seconds per file)."""
    from .build import load_cache, stage2_key, stage2_load, stage2_save
    key = stage2_key(cache, "gamma-compact", rel_file, compact_params(material))
    hit = stage2_load(key)
    if hit is None:
        hit = compact_checked(*stage2, material, load_cache(cache, rel_file))
        stage2_save(key, hit)
    return hit


def gamma_records(data_dir, cache):
    from .build import load_cache, stage2_key, stage2_load, stage2_save

    from .sources import material_nuclides

    srcs = read_sources(data_dir)
    material = set(material_nuclides(data_dir))
    built = {}
    compacted = {}
    recs, prov, missing = [], [], []
    for s in srcs:
        if s.file not in built:
            key = stage2_key(cache, "gamma", s.file, GAMMA_PARAMS)
            hit = stage2_load(key)
            if hit is None:
                rec = load_cache(cache, s.file)
                if rec is None:
                    missing.append(s.name)
                    continue
                hit = build_record(rec)
                stage2_save(key, hit)
            built[s.file] = hit
        out, info = built[s.file]
        if out is None:
            continue
        ck = (s.file, s.name in material)
        if ck not in compacted:
            compacted[ck] = compacted_record(cache, s.file, s.name in material, (out, info))
        out, info = compacted[ck]
        recs.append((s.name, ck, out))
        prov.append({"name": s.name, "file": s.file, **info,
                     "surrogate": s.note if s.surrogate else ""})
    recs.sort(key=lambda r: r[0].encode())
    prov.sort(key=lambda p: p["name"].encode())
    return recs, prov, missing


def float32_unit_density(x, d):
    """Densities rounded to float32, rescaled (in double, then rounded
    again) so that their trapezoid area is 1 to float32 precision."""
    d32 = np.asarray(d, "<f4")
    area, _ = pg.trapezoid_moments(x, d32.astype(float))
    return (d32.astype(float) / area).astype("<f4") if area > 0 else d32


# Lines whose stored production is proportional within this (relative, at
# every stored value) share one stored row with a factor per line.
SHARE_RTOL = 2e-4


def shared_rows(P):
    """For the line productions P (lines x grid, as compiled: float32 values
    from each line's first stored index on): the rows to store and, per
    line, (row index, factor) such that line k = factor * row. Lines share a
    row when they start at the same index, are positive at the same points
    and are proportional within SHARE_RTOL at every stored value (as the
    lines of one capture cascade are); the factor is exact in float32 terms
    up to that tolerance."""
    reps = []   # (first, mask, row as float64)
    assign = []
    for row in np.asarray(P, float):
        f = first_stored(row)
        v = row[f:]
        pos = v > 0
        hit = None
        for r, (rf, rpos, rv) in enumerate(reps):
            if rf != f or not np.array_equal(rpos, pos) or not pos.any():
                continue
            c = float(np.median(v[pos] / rv[pos]))
            if np.all(np.abs(c * rv[pos] - v[pos]) <= SHARE_RTOL * v[pos]):
                hit = (r, c)
                break
        if hit is None:
            reps.append((f, pos, v))
            hit = (len(reps) - 1, 1.0)
        assign.append(hit)
    return reps, assign


def emit_gamma(out_dir, recs):
    """Blobs + index for the gamma records (data of shared files stored once).

    Doubles go to gamma.bin; the line production cross sections, the bulk of
    the data, go to gamma_lines.bin as float32 (far below the 1 % thinning
    tolerance), each stored row from its first stored value on (leading
    zeros below its threshold are implicit), proportional lines sharing a
    row. The index (gamma_index.cpp) holds integer rows only."""
    blob = emit.Blob()
    names = emit.Names()
    # One copy of the common photon grid: every spectrum's energies are a
    # stretch of it. Spectrum densities and continuum production go to
    # gamma_spectra.bin as float32.
    grid_off, _ = blob.add(pg.GRID)
    sblob = []
    ssize = 0
    fblob = []
    fsize = 0
    spectra_rows, reaction_rows, block_rows, record_rows = [], [], [], []
    line_first, line_offset, line_scale = [], [], []
    per_file = {}
    stats = {"lines": 0, "rows": 0}
    for name, file, out in recs:
        if file not in per_file:
            block = -1
            if out["lines"] is not None:
                xg, E, Pg = out["lines"]
                go, gn = blob.add(xg)
                eo, en = blob.add(E)
                l0 = len(line_first)
                P32 = np.asarray(Pg, "<f4").astype(float)
                reps, assign = shared_rows(P32)
                offs = []
                for f, _, v in reps:
                    offs.append(fsize)
                    v32 = np.asarray(v, "<f4")
                    fblob.append(v32)
                    fsize += len(v32)
                for r, c in assign:
                    line_first.append(reps[r][0])
                    line_offset.append(offs[r])
                    line_scale.append(c)
                stats["lines"] += len(assign)
                stats["rows"] += len(reps)
                block = len(block_rows)
                block_rows.append((go, gn, eo, en, l0))
            first_reaction = len(reaction_rows)
            for xc, yc, spectra, mt in out["continuum"]:
                xo, xn = blob.add(xc)
                # production as float32 beside the spectra
                yo = ssize
                sblob.append(np.asarray(yc, "<f4"))
                ssize += len(yc)
                io, inn = blob.add(np.array([s[0] for s in spectra]))
                first_spec = len(spectra_rows)
                for ein, x, d in spectra:
                    first = int(np.searchsorted(pg.GRID, x[0]))
                    assert np.array_equal(pg.GRID[first:first + len(x)], x)
                    d32 = float32_unit_density(x, d)
                    sblob.append(d32)
                    spectra_rows.append((grid_off + first, ssize, len(x)))
                    ssize += len(x)
                reaction_rows.append((xo, yo, xn, io, first_spec, len(spectra)))
            per_file[file] = (block, first_reaction, len(out["continuum"]))
        block, fr, nr = per_file[file]
        no, nn = names.add(name)
        record_rows.append((no, nn, block, fr, nr))
    blob.write(out_dir / "gamma.bin")
    data = np.concatenate(fblob) if fblob else np.zeros(0, "<f4")
    (out_dir / "gamma_lines.bin").write_bytes(data.astype("<f4").tobytes())
    data = np.concatenate(sblob) if sblob else np.zeros(0, "<f4")
    (out_dir / "gamma_spectra.bin").write_bytes(data.astype("<f4").tobytes())
    for n in (blob.size, fsize, ssize):
        assert n < 2 ** 32

    def ints(name, vals):
        body = ",".join(str(v) for v in vals) or "0"
        return f"const std::uint32_t {name}[] = {{{body}}};\n"

    def floats(name, vals):
        body = ",".join(emit.float_literal(v) for v in vals) or "0.0f"
        return f"const float {name}[] = {{{body}}};\n"

    def span_of(var, rows_):
        return f"std::span<const {var[0]}>({var[1]}, {len(rows_)})" if rows_ else f"std::span<const {var[0]}>()"

    text = (emit.HEADER.format(blob="gamma.bin, gamma_lines.bin and gamma_spectra.bin")
            + '#include "../data_tables.hpp"\n\n'
            "namespace corvex::tables {\nnamespace {\n"
            + names.cxx("k_names")
            + ints("k_line_first", line_first)
            + ints("k_line_offset", line_offset)
            + floats("k_line_scale", line_scale)
            + emit.rows("SpectrumRow", "k_spectra", spectra_rows)
            + emit.rows("ReactionRow", "k_reactions", reaction_rows)
            + emit.rows("BlockRow", "k_blocks", block_rows)
            + emit.rows("RecordRow", "k_records", record_rows)
            + "}  // namespace\n"
            + "constinit const GammaIndex gamma{k_names, "
            + ", ".join([span_of(("SpectrumRow", "k_spectra"), spectra_rows),
                         span_of(("ReactionRow", "k_reactions"), reaction_rows),
                         span_of(("BlockRow", "k_blocks"), block_rows),
                         span_of(("RecordRow", "k_records"), record_rows)])
            + ", k_line_first, k_line_offset, k_line_scale};\n"
            + "}  // namespace corvex::tables\n")
    emit.write_if_changed(out_dir / "gamma_index.cpp", text)
    print(f"gamma: {stats['lines']} lines stored as {stats['rows']} rows")
    return blob.size + (fsize + ssize) // 2
