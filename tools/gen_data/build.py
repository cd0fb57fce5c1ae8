"""Stage 2: build the compiled-in tables and the generated documents."""
from __future__ import annotations

import json
import pickle
from decimal import Decimal
from pathlib import Path

import numpy as np

from . import emit, process as proc, removal_windows as rw, surrogates as su, thin as th
from .endfio import read_mf3_like
from .sources import read_sources

SYMBOLS = ("H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Sc Ti V Cr Mn Fe Co Ni Cu Zn Ga "
           "Ge As Se Br Kr Rb Sr Y Zr Nb Mo Tc Ru Rh Pd Ag Cd In Sn Sb Te I Xe Cs Ba La Ce Pr Nd "
           "Pm Sm Eu Gd Tb Dy Ho Er Tm Yb Lu Hf Ta W Re Os Ir Pt Au Hg Tl Pb Bi Po At Rn Fr Ra Ac "
           "Th Pa U Np Pu Am Cm Bk Cf Es Fm").split()

NEUTRON_RTOL = 0.01      # reproduction of the pointwise removal cross section, everywhere
# The pointwise data are linear between their points, the table log-log: the
# data are first densified on their own segments until the two laws agree
# within NEUTRON_DENSIFY (thin.densify), then thinned to NEUTRON_THIN at the
# densified points; together (1 + 0.001)(1 + 0.0089) - 1 < 1 %.
NEUTRON_DENSIFY = 0.001
NEUTRON_THIN = 0.0089
NEUTRON_MAX_POINTS = 4000
AVERAGE_PER_DECADE = 200  # bins per decade where resonance structure is averaged (>= 50)
# Below the averaging energy the table may exceed the pointwise removal cross
# section by at most the first of these factors that the budget allows; the
# deeper windows are kept pointwise (removal_windows.py).
WINDOW_BOUNDS = (1.25, 1.5, 2.0, 3.0, 5.0, 10.0, 30.0, 100.0)
WINDOW_RAISE_DECADES = 0.3  # how far the windows may push the averaging energy up (a factor 2)
PHOTON_RTOL = 0.001
PHOTON_EMIN, PHOTON_EMAX = 1.0, 1e11
GEOMETRY_ORDER = ["AP", "ISO", "LLAT", "PA", "RLAT", "ROT"]

# Donors of the elastic mean cosine for inputs that carry no angular data.
MUBAR_DONORS = {"Mn55": "Fe55", "W180": "W182"}


# ---------------------------------------------------------------- photons
def photon_tables(data_dir: Path):
    tables, prov = [], []
    for z, sym in enumerate(SYMBOLS, start=1):
        path = data_dir / "photon" / "endf-b-viii.1" / f"photoat-{z:03d}_{sym}_000.endf.xz"
        x, y, nbt, it = read_mf3_like(path, 23, 501)
        keep = (x >= PHOTON_EMIN) & (x <= PHOTON_EMAX)
        x, y = x[keep], y[keep]
        xt, yt = th.thin(x, y, PHOTON_RTOL)
        dev = th.max_rel_dev(xt, yt, x, y)
        # Absorption edges are repeated energies in the evaluation. The
        # compiled grid is strictly increasing: the point below the edge moves
        # one representable step down, so the edge energy itself keeps the
        # value above the edge (as a repeated energy would).
        rep = np.nonzero(xt[1:] == xt[:-1])[0]
        xt = xt.copy()
        xt[rep] = np.nextafter(xt[rep], 0.0)
        assert np.all(np.diff(xt) > 0), sym
        tables.append((sym, xt, yt))
        prov.append({"name": sym, "z": z, "file": path.name, "points": len(xt),
                     "source_points": len(x), "edges": len(rep), "max_dev": dev,
                     "interpolation": sorted(set(it))})
    tables.sort(key=lambda t: t[0].encode())
    return tables, prov


# ---------------------------------------------------------------- dose
def _read_icrp(path: Path):
    lines = path.read_text(encoding="utf-8").splitlines()
    head = None
    rows = []
    for line in lines:
        parts = line.split()
        if not parts:
            continue
        if parts[0] == "Energy":
            head = [p for p in parts if p not in ("Energy", "(MeV)")]
            continue
        if head is None:
            continue
        try:
            float(parts[0])
        except ValueError:
            continue
        rows.append(parts)
    # MeV -> eV exactly in decimal, then one rounding to the nearest double.
    e = np.array([float(Decimal(r[0]) * 1000000) for r in rows])
    cols = {g: np.array([float(r[k + 1]) for r in rows]) for k, g in enumerate(head)}
    return e, cols, rows, head


def dose_tables(data_dir: Path):
    out = {}
    raw = {}
    for particle, fname in (("neutron", "neutrons.txt"), ("photon", "photons.txt")):
        e, cols, rows, head = _read_icrp(data_dir / "dose" / "icrp116" / fname)
        assert sorted(head) == GEOMETRY_ORDER, head
        assert np.all(np.diff(e) > 0)
        out[particle] = [(g, e, cols[g]) for g in GEOMETRY_ORDER]
        raw[particle] = (rows, head)
    return out, raw


# ---------------------------------------------------------------- neutrons
def clean_energies(e):
    """ACE tables store MeV; the conversion to eV leaves one-ulp noise
    (1e-11 MeV -> 9.999999999999999e-06 eV). Twelve significant digits are
    more than the tables carry, so rounding restores the evaluated values."""
    return np.array([float(f"{v:.12g}") for v in e])


def collapse_repeats(x, y):
    """Keep the first and last point of runs of three or more equal energies."""
    keep = np.ones(len(x), bool)
    for i in range(1, len(x) - 1):
        if x[i - 1] == x[i] == x[i + 1]:
            keep[i] = False
    return x[keep], y[keep]


def removal_pointwise(rec: dict, mubar_rec: dict | None = None):
    """sigma_rem(E) = sigma_t(E) - sigma_el(E) * (1 + mubar(E)) / 2.

    mubar is the mean cosine of elastic scattering in the centre-of-mass
    frame. Non-elastic events remove the neutron fully; an elastic collision
    counts by its backward-weighted share (1 + mubar)/2, which is 1/2 for
    isotropic CM scattering and goes to 0 for pure forward scattering. The
    mean cosine is interpolated linearly in energy between the tabulated
    incident energies of the angular distribution and held constant beyond
    them.
    """
    e = clean_energies(rec["energy"])
    src = rec if rec.get("mubar") is not None else mubar_rec
    mu = np.interp(e, src["mu_energy"], src["mubar"])
    rem = rec["total"] - rec["elastic"] * (1.0 + mu) / 2.0
    return collapse_repeats(e, np.maximum(rem, 0.0))


def _dedupe_end(x, y):
    # A table must not end on a repeated energy (the last interval would be empty).
    while len(x) > 2 and x[-1] == x[-2]:
        x, y = x[:-1], np.concatenate([y[:-2], y[-1:]])
    while len(x) > 2 and x[0] == x[1]:
        x, y = x[1:], np.concatenate([y[:1], y[2:]])
    return x, y


def neutron_table(e, rem):
    """Thin to NEUTRON_RTOL; if that needs more than NEUTRON_MAX_POINTS,
    average the structure below an averaging energy, keeping the windows.

    The pointwise data (e, rem) are linear between their points; they are
    densified on their own segments first (thin.densify), so that the table,
    log-log between its points, holds NEUTRON_RTOL against them everywhere,
    not only at their points. Below the averaging energy the averages keep
    the pointwise int sigma dE/E of every piece (removal_windows).

    First the lowest averaging energy at which plain 1/E averages fit the
    budget (the plain energy). Then the windows: for the bounds of
    WINDOW_BOUNDS in turn (tightest first), the lowest averaging energy, at
    most WINDOW_RAISE_DECADES above the plain one, at which the table that
    keeps every window deeper than the bound pointwise
    (removal_windows.windowed_table) fits; the first bound that fits wins.
    The points the windows take come out of the pointwise range just above
    the plain averaging energy, which is averaged instead: there the lost
    structure is mostly resonance peaks, whose averages err on the safe side,
    while the windows of that range are kept like all others.
    """
    atol = 1e-9
    xd, yd = th.densify(e, rem, NEUTRON_DENSIFY, atol)
    xt, yt = th.thin(xd, yd, NEUTRON_THIN, atol)
    if len(xt) <= NEUTRON_MAX_POINTS:
        info = {"avg_energy": None, "densified_points": len(xd)}
        return _dedupe_end(xt, yt) + (info,)
    # The averaged part costs at most AVERAGE_PER_DECADE points per decade
    # and the part above the averaging energy keeps the points of the plain
    # thinning: start from the lowest energy whose estimate fits the budget
    # and move up in steps of 1/20 decade until the real count fits.
    nothing = np.zeros(len(xd), bool)

    def attempt(ea):
        xa, ya, _ = rw.average_between(xd, yd, ea, AVERAGE_PER_DECADE, nothing)
        e_top = th.ladder_edges(xd[0] if xd[0] > 0 else xd[1], ea, AVERAGE_PER_DECADE)[-1]
        idx = rw.area_repaired(xa, ya, th.thin_indices(xa, ya, NEUTRON_THIN, atol), xd, yd,
                               xd[0] if xd[0] > 0 else xd[1], e_top, rw.GROUP_TOL)
        return xa[idx], ya[idx], xa, ya

    cands = 10 ** np.arange(np.log10(e[0]) + 0.5, np.log10(e[-1]), 0.05)
    est = np.array([np.sum(xt > c) + AVERAGE_PER_DECADE * np.log10(c / e[0]) + 2 for c in cands])
    fits = np.nonzero(est <= NEUTRON_MAX_POINTS)[0]
    best = None
    k = fits[0] if len(fits) else 0
    for k in range(k, len(cands)):
        r = attempt(cands[k])
        if len(r[0]) <= NEUTRON_MAX_POINTS:
            best = (cands[k],) + r
            break
    if best is None:
        raise RuntimeError("cannot meet the point budget")
    # The estimate overstates the averaged part (smooth stretches thin well):
    # step down while the real count still fits, for the lowest such energy.
    for j in range(k - 1, -1, -1):
        r = attempt(cands[j])
        if len(r[0]) > NEUTRON_MAX_POINTS:
            break
        best = (cands[j],) + r
    ea0 = best[0]
    ea, x2, y2, xa, ya = best
    windows = None
    k0 = int(np.nonzero(cands == ea0)[0][0])
    ups = cands[k0:k0 + int(round(WINDOW_RAISE_DECADES / 0.05)) + 1]
    for bound in WINDOW_BOUNDS:
        def attempt_w(ea):
            return rw.windowed_table(xd, yd, ea, AVERAGE_PER_DECADE, bound, NEUTRON_THIN, atol)
        # The table shrinks as the averaging energy rises: try the highest
        # allowed first, then bisect for the lowest that fits.
        r = attempt_w(ups[-1])
        if len(r[0]) > NEUTRON_MAX_POINTS:
            continue
        found = (ups[-1], r)
        lo, hi = 0, len(ups) - 1
        while lo < hi:
            mid = (lo + hi) // 2
            r = attempt_w(ups[mid])
            if len(r[0]) <= NEUTRON_MAX_POINTS:
                found, hi = (ups[mid], r), mid
            else:
                lo = mid + 1
        ea, (x2, y2, stretches, worst, (xa, ya)) = found
        windows = {"window_bound": bound, "max_over": worst,
                   "windows": [[a, b] for a, b in stretches],
                   "window_points": int(sum(np.sum((x2 >= a) & (x2 <= b)) for a, b in stretches))}
        break
    info = {"avg_energy": float(ea), "avg_energy_plain": float(ea0), "densified_points": len(xd),
            **(windows or {"window_bound": None, "windows": []})}
    return _dedupe_end(x2, y2) + (info,)


def neutron_checks(x, y, e, rem, info):
    """The compiled table (x, y) against the pointwise removal cross section
    (e, rem) under its own linear law: the largest deviation on the dense
    grid (every pointwise energy and three between each two) above the
    averaging energy, and below it the deviations of int sigma dE/E over
    the 1/10-decade groups (largest and RMS) and the dense deviation inside
    the kept windows."""
    atol = 1e-9
    ea = info.get("avg_energy")
    lo = e[0] if e[0] > 0 else e[1]
    e_top = None if ea is None else th.ladder_edges(lo, ea, AVERAGE_PER_DECADE)[-1]
    dev, at = th.dense_deviation(x, y, e, rem, lo=e_top, atol=atol)
    out = {"max_dev": dev, "max_dev_energy": at}
    if e_top is not None:
        g, _ = th.group_deviation(x, y, e, rem, lo, e_top, 10)
        out["group_dev"] = float(np.max(np.abs(g))) if len(g) else 0.0
        out["group_rms"] = float(np.sqrt(np.mean(g ** 2))) if len(g) else 0.0
        out["groups"] = int(len(g))
        wd = 0.0
        for a, b in info.get("windows", []):
            m = (e >= a) & (e <= b)
            if np.sum(m) >= 2:
                wd = max(wd, th.dense_deviation(x, y, e[m], rem[m], atol=atol)[0])
        out["window_dev"] = wd
    return out


STAGE2_VERSION = 3


def stage2_key(cache: Path, kind: str, rel_file: str, params) -> Path:
    import hashlib
    h = hashlib.sha1(repr((STAGE2_VERSION, params)).encode()).hexdigest()[:12]
    return cache / "stage2" / f"{kind}__{rel_file.replace('/', '__')}__{h}.pkl"


def stage2_load(path: Path):
    if path.exists():
        with open(path, "rb") as f:
            return pickle.load(f)
    return None


def stage2_save(path: Path, obj) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    tmp = path.with_suffix(".tmp")
    with open(tmp, "wb") as f:
        pickle.dump(obj, f, protocol=pickle.HIGHEST_PROTOCOL)
    tmp.replace(path)


def load_cache(cache: Path, rel_file: str):
    p = proc.cache_path(cache, rel_file)
    if not p.exists():
        return None
    with open(p, "rb") as f:
        return pickle.load(f)


def neutron_tables(data_dir: Path, cache: Path, require_all: bool):
    srcs = read_sources(data_dir)
    by_name = {s.name: s for s in srcs}
    tables, prov, missing = [], [], []
    for s in srcs:
        rec = load_cache(cache, s.file)
        if rec is None:
            missing.append(s.name)
            continue
        donor = None
        if rec.get("mubar") is None:
            dname = MUBAR_DONORS[s.name]
            donor = load_cache(cache, by_name[dname].file) if dname in by_name else None
            if donor is None:
                missing.append(s.name)
                continue
        key = stage2_key(cache, "neutron", s.file, (NEUTRON_RTOL, NEUTRON_DENSIFY, NEUTRON_THIN,
                                                     NEUTRON_MAX_POINTS, AVERAGE_PER_DECADE,
                                                     s.name in MUBAR_DONORS, "windows", WINDOW_BOUNDS,
                                                     WINDOW_RAISE_DECADES, rw.STEP_RATIO, rw.AREA_RTOL,
                                                     rw.GROUP_TOL, proc.cache_path(cache, s.file).name))
        hit = stage2_load(key)
        if hit is None:
            e, rem = removal_pointwise(rec, donor)
            x, y, info = neutron_table(e, rem)
            info.update(neutron_checks(x, y, e, rem, info))
            hit = (x, y, info, len(e))
            stage2_save(key, hit)
        x, y, info, npts = hit
        extra = {}
        if rec.get("total_check") is not None:
            extra["total_check"] = {k: rec["total_check"][k] for k in ("source", "max_rel_diff")}
        if s.surrogate and s.name in su.DONORS:
            e, rem = removal_pointwise(rec, donor)
            ee = clean_energies(rec["energy"])
            vals = su.candidate_values(ee, rec["total"], rec["elastic"], np.interp(ee, e, rem))
            extra["surrogate_errors"] = su.errors(s.name, su.DONORS[s.name], vals)
            extra["surrogate_published"] = dict(zip(("sigma_g", "sigma_f", "sigma_s", "I_g", "I_f"),
                                                    su.PUBLISHED[s.name]))
        tables.append((s.name, x, y))
        prov.append({"name": s.name, "file": s.file, "library": s.library,
                     "processing": rec["processing"], "points": len(x),
                     "source_points": npts, "surrogate": s.note if s.surrogate else "",
                     "mubar_donor": MUBAR_DONORS.get(s.name) if donor is not None else None,
                     "jumps": int(np.sum(x[1:] == x[:-1])), **info, **extra,
                     "emin": float(x[0]), "emax": float(x[-1])})
    if missing and require_all:
        raise RuntimeError(f"{len(missing)} neutron inputs not processed yet: {missing[:10]} ...")
    tables.sort(key=lambda t: t[0].encode())
    prov.sort(key=lambda p: p["name"].encode())
    return tables, prov, missing


def build_all(data_dir: Path, cache: Path, out_dir: Path, docs_dir: Path, only=None) -> int:
    from . import gamma as gm, report

    out_dir.mkdir(parents=True, exist_ok=True)
    docs_dir.mkdir(parents=True, exist_ok=True)
    kinds = set(only or ["neutron", "photon", "dose", "gamma"])
    state_path = out_dir / "provenance.json"
    state = json.loads(state_path.read_text()) if state_path.exists() else {}
    if "photon" in kinds:
        tabs, prov = photon_tables(data_dir)
        n = emit.emit_tables(out_dir, "photon", {"photon": tabs})
        state["photon"] = prov
        print(f"photon: {len(tabs)} tables, {sum(len(t[1]) for t in tabs)} points, {n} doubles")
    if "dose" in kinds:
        d, _ = dose_tables(data_dir)
        n = emit.emit_tables(out_dir, "dose", {"dose_neutron": d["neutron"],
                                               "dose_photon": d["photon"]})
        state["dose"] = {p: len(d[p][0][1]) for p in d}
        print(f"dose: 12 tables, {n} doubles")
    if "neutron" in kinds:
        tabs, prov, missing = neutron_tables(data_dir, cache, require_all=False)
        n = emit.emit_tables(out_dir, "neutron", {"neutron": tabs})
        state["neutron"] = prov
        state["neutron_missing"] = missing
        print(f"neutron: {len(tabs)} tables, {sum(len(t[1]) for t in tabs)} points, "
              f"{n} doubles; {len(missing)} not yet processed")
    if "gamma" in kinds:
        recs, prov, missing = gm.gamma_records(data_dir, cache)
        n = gm.emit_gamma(out_dir, recs)
        state["gamma"] = prov
        state["gamma_missing"] = missing
        print(f"gamma: {len(recs)} records, {n} doubles; {len(missing)} not yet processed")
    state_path.write_text(json.dumps(state, indent=1, sort_keys=True, default=float) + "\n")
    report.write_sources_doc(data_dir, state, docs_dir / "data-sources.md")
    return 0
