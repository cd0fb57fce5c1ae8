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
  energies.

Thinning criterion: the record's total photon-energy production
S(E) = sum_k E_k sigma_k(E) + sum_r sigma_r(E) * Ebar_r(E) must be reproduced
within GAMMA_RTOL at every incident energy of the reference grid (the
evaluation's pointwise union grid). The line block and each continuum
reaction get half of that tolerance each, so the total stays within it.
Lines whose energy production never reaches LINE_DROP of S(E) are dropped.
When a line block would exceed LINE_BUDGET stored values (grid points x
lines), resonance structure below an energy recorded in the provenance is
replaced by 1/E-weighted averages (GAMMA_PER_DECADE bins per decade), as for
the neutron removal tables.
"""
from __future__ import annotations

import numpy as np

from . import emit, thin as th
from .sources import read_sources

GAMMA_RTOL = 0.01
LINE_DROP = 1e-4
LINE_BUDGET = 60000
GAMMA_PER_DECADE = 50
SPECTRUM_RTOL = 0.005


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
        return [(float(e), float(w / tot)) for e, w in zip(s["x"], p)], None
    if s["kind"] == "tabular":
        if len(s["x"]) == 1:
            return [(float(s["x"][0]), 1.0)], None
        return [], (1.0, s["x"], s["p"], s["interpolation"])
    if s["kind"] == "mixture":
        lines, cont = [], None
        tot = s["probability"].sum()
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

    Histogram densities become steps (repeated energies); linear-linear
    densities are refined so that the run-time log-log rule (linear where a
    value or energy is zero) follows the straight lines within SPECTRUM_RTOL.
    """
    x = np.asarray(x, float)
    p = np.asarray(p, float)
    if interpolation == "histogram":
        area = float(np.sum(p[:-1] * np.diff(x)))
        xs = np.repeat(x, 2)[1:-1]
        ps = np.repeat(p[:-1], 2)
        # collapse zero-width steps
        keep = np.ones(len(xs), bool)
        xt, pt = xs[keep], ps[keep]
        # the step at x[i] (i >= 1) jumps from p[i-1] to p[i]
        return xt, pt / area if area > 0 else pt, area
    area = float(np.sum(0.5 * (p[1:] + p[:-1]) * np.diff(x)))
    sub = 16
    t = np.linspace(0.0, 1.0, sub + 1)[:-1]
    xd = np.concatenate([x[:-1, None] + t[None, :] * np.diff(x)[:, None]]).ravel()
    pd = np.concatenate([p[:-1, None] + t[None, :] * np.diff(p)[:, None]]).ravel()
    xd = np.append(xd, x[-1])
    pd = np.append(pd, p[-1])
    xt, pt = th.thin(xd, pd, SPECTRUM_RTOL, 1e-12 * max(p.max(), 1e-300))
    return xt, pt / area if area > 0 else pt, area


def _mean_energy(x, p):
    """Mean of a density table under the run-time rule (dense quadrature)."""
    xs = np.unique(np.concatenate([x, np.linspace(x[0], x[-1], 2001)]))
    ps = th.evaluate(x, p, xs)
    ps = np.nan_to_num(ps)
    a = np.trapezoid(ps, xs)
    return float(np.trapezoid(xs * ps, xs) / a) if a > 0 else 0.0


# ----------------------------------------------------------------- extraction
def extract(rec: dict):
    """Lines {E_gamma: production on the union grid} and continuum reactions."""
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
            prod = tab1_eval(p["yield"], grid) * xs * p["probability"]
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
            # discrete parts -> lines weighted by their incident-energy dependent share
            energies = sorted({e for lp, _ in parts for e, _ in lp})
            for e in energies:
                w = np.array([sum(wl for el, wl in lp if el == e) for lp, _ in parts])
                lines[e] = lines.get(e, 0.0) + prod * np.interp(grid, inc, w)
            wc = np.array([c[0] if c is not None else 0.0 for _, c in parts])
            if np.any(wc > 0):
                spectra = []
                for ein, (_, c) in zip(inc, parts):
                    if c is None or c[0] <= 0:
                        continue
                    x, d, _ = _normalised_density(c[1], c[2], c[3])
                    if spectra and spectra[-1][0] == ein:
                        continue
                    spectra.append((float(ein), x, d))
                continua.append({"mt": entry["mt"], "production": prod * np.interp(grid, inc, wc),
                                 "spectra": spectra})
    return grid, lines, continua, notes


def _continuum_mean_energy(c, grid):
    ein = np.array([s[0] for s in c["spectra"]])
    em = np.array([_mean_energy(s[1], s[2]) for s in c["spectra"]])
    return np.interp(grid, ein, em)


# ----------------------------------------------------------------- thinning
def _thin_weighted(x, Y, W, tol):
    """Greedy thinning of several columns sharing x: a segment is accepted when
    |sum_c W[c] (approx_c - ref_c)| <= tol at every interior point."""
    n = len(x)
    Y = np.atleast_2d(Y)
    W = np.atleast_2d(W)

    def ok(i, j):
        if j <= i + 1:
            return True
        xs = x[i + 1:j]
        approx = th.interp(x[i], Y[:, i:i + 1], x[j], Y[:, j:j + 1], xs[None, :])
        err = np.abs(np.sum(W[:, i + 1:j] * (approx - Y[:, i + 1:j]), axis=0))
        return bool(np.all(err <= tol[i + 1:j]))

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
    return np.asarray(keep)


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


def build_record(rec: dict):
    grid, lines, continua, notes = extract(rec)
    if not lines and not continua:
        return None, {"notes": notes}
    cont_ebar = [_continuum_mean_energy(c, grid) for c in continua]
    S = np.zeros_like(grid)
    for e, p in lines.items():
        S += e * p
    for c, eb in zip(continua, cont_ebar):
        S += c["production"] * eb
    Smax = S.max()
    # drop lines that never reach LINE_DROP of the total energy production
    kept = []
    dropped = 0
    with np.errstate(divide="ignore", invalid="ignore"):
        for e in sorted(lines):
            frac = np.where(S > 0, e * lines[e] / S, 0.0)
            if np.nanmax(frac) >= LINE_DROP:
                kept.append(e)
            else:
                dropped += 1
    floor = 1e-12 * Smax
    info = {"lines": len(kept), "lines_dropped": dropped, "notes": notes,
            "line_avg_energy": None}
    out = {"lines": None, "continuum": []}
    maxdev = 0.0
    if kept:
        P = np.array([lines[e] for e in kept])
        s0 = _start_index(P)
        x = grid[s0:]
        P = P[:, s0:]
        Wt = np.array(kept)[:, None] * np.ones_like(P)
        tol = 0.5 * GAMMA_RTOL * S[s0:] + floor
        idx = _thin_weighted(x, P, Wt, tol)
        xg, Pg = x[idx], P[:, idx]
        if len(xg) * len(kept) > LINE_BUDGET:
            cands = 10 ** np.arange(np.log10(x[0] if x[0] > 0 else 1e-5) + 0.5,
                                    np.log10(x[-1]), 0.1)
            best = None
            lo, hi = 0, len(cands) - 1
            while lo <= hi:
                mid = (lo + hi) // 2
                ea = cands[mid]
                xa, Pa = _average_rows(x, P, ea)
                Sa = np.sum(np.array(kept)[:, None] * Pa, axis=0)
                tola = 0.5 * GAMMA_RTOL * Sa + floor
                ia = _thin_weighted(xa, Pa, np.array(kept)[:, None] * np.ones_like(Pa), tola)
                if len(ia) * len(kept) <= LINE_BUDGET:
                    best = (ea, xa[ia], Pa[:, ia])
                    hi = mid - 1
                else:
                    lo = mid + 1
            if best is None:
                raise RuntimeError("line block over budget at every averaging energy")
            info["line_avg_energy"] = float(best[0])
            xg, Pg = best[1], best[2]
        out["lines"] = (xg, np.array(kept), Pg)
        info["line_points"] = len(xg)
    info["continuum_points"] = []
    for c, eb in zip(continua, cont_ebar):
        pr = c["production"]
        s0 = _start_index(pr[None, :])
        if s0 is None:
            continue
        x = grid[s0:]
        y = pr[s0:]
        tol = 0.5 * GAMMA_RTOL * S[s0:] + floor
        idx = _thin_weighted(x, y[None, :], eb[s0:][None, :], tol)
        out["continuum"].append((x[idx], y[idx], c["spectra"], c["mt"]))
        info["continuum_points"].append(len(idx))
    # check: total energy production at every reference energy
    St = np.zeros_like(grid)
    if out["lines"] is not None:
        xg, E, Pg = out["lines"]
        for k in range(len(E)):
            St += E[k] * np.nan_to_num(th.evaluate(xg, Pg[k], grid))
    for (xc, yc, _, _), eb in zip(out["continuum"], cont_ebar):
        St += np.nan_to_num(th.evaluate(xc, yc, grid)) * eb
    ref = S
    if info["line_avg_energy"] is not None:
        above = grid > info["line_avg_energy"]
    else:
        above = np.ones_like(grid, bool)
    m = above & (ref > 1e-6 * Smax)
    if np.any(m):
        maxdev = float(np.max(np.abs(St[m] - ref[m]) / ref[m]))
    info["max_dev"] = maxdev
    return out, info


def gamma_records(data_dir, cache):
    from .build import load_cache, stage2_key, stage2_load, stage2_save

    srcs = read_sources(data_dir)
    built = {}
    recs, prov, missing = [], [], []
    for s in srcs:
        if s.file not in built:
            key = stage2_key(cache, "gamma", s.file, (GAMMA_RTOL, LINE_DROP, LINE_BUDGET,
                                                       GAMMA_PER_DECADE, SPECTRUM_RTOL))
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
        recs.append((s.name, s.file, out))
        prov.append({"name": s.name, "file": s.file, **info,
                     "surrogate": s.note if s.surrogate else ""})
    recs.sort(key=lambda r: r[0].encode())
    prov.sort(key=lambda p: p["name"].encode())
    return recs, prov, missing


def emit_gamma(out_dir, recs):
    """Blob + index for the gamma records (data of shared files stored once)."""
    blob = emit.Blob()
    sym = "corvex_gamma_blob"
    spectra_rows, reaction_rows, block_rows, record_rows = [], [], [], []
    per_file = {}
    for name, file, out in recs:
        if file not in per_file:
            block_ref = "nullptr"
            if out["lines"] is not None:
                xg, E, Pg = out["lines"]
                go, gn = blob.add(xg)
                eo, en = blob.add(E)
                po, _ = blob.add(Pg.ravel())
                block_ref = f"&k_blocks[{len(block_rows)}]"
                block_rows.append(f"    {{{emit.span('B', go, gn)}, {emit.span('B', eo, en)}, B + {po}}},")
            first_reaction = len(reaction_rows)
            for xc, yc, spectra, mt in out["continuum"]:
                xo, xn = blob.add(xc)
                yo, _ = blob.add(yc)
                io, inn = blob.add(np.array([s[0] for s in spectra]))
                first_spec = len(spectra_rows)
                for ein, x, d in spectra:
                    so, sn = blob.add(x)
                    do, _ = blob.add(d)
                    spectra_rows.append(f"    {{{float(ein)!r}, {emit.span('B', so, sn)}, {emit.span('B', do, sn)}}},")
                reaction_rows.append(
                    f"    {{{emit.span('B', xo, xn)}, {emit.span('B', yo, xn)}, "
                    f"{{k_spectra + {first_spec}, {len(spectra)}}}, {emit.span('B', io, inn)}}},")
            per_file[file] = (block_ref, first_reaction, len(out["continuum"]))
        block_ref, fr, nr = per_file[file]
        record_rows.append(f"    {{{emit.cxx_string(name)}, {block_ref}, {{k_reactions + {fr}, {nr}}}}},")
    blob.write(out_dir / "gamma.bin")

    def arr(typ, name, rows):
        if not rows:
            return ""
        return f"const {typ} {name}[] = {{\n" + "\n".join(rows) + "\n};\n"

    text = (emit.HEADER.format(blob="gamma.bin") + '#include "../data_tables.hpp"\n\n'
            f'extern "C" const double {sym}[{max(blob.size, 1)}];\n\n'
            "namespace corvex::tables {\nnamespace {\n"
            f"#define B {sym}\n"
            + arr("PhotonSpectrum", "k_spectra", spectra_rows)
            + arr("ContinuumReaction", "k_reactions", reaction_rows)
            + arr("GammaLineBlock", "k_blocks", block_rows)
            + arr("GammaProductionRecord", "k_records", record_rows)
            + "#undef B\n}  // namespace\n"
            + (f"constinit const std::span<const GammaProductionRecord> gamma{{k_records}};\n"
               if record_rows else "constinit const std::span<const GammaProductionRecord> gamma{};\n")
            + "}  // namespace corvex::tables\n")
    emit.write_if_changed(out_dir / "gamma_index.cpp", text)
    return blob.size
