"""Stage 1: process one evaluation into a cached, exact pointwise record.

For an ENDF-6 evaluation NJOY reconstructs the resonances (RECONR, 0.1 %
tolerance, 0 K, no Doppler broadening) and ACER writes a fast continuous-energy
ACE table, which ``openmc.data`` reads. For OpenMC HDF5 inputs the processed
data are read directly (one temperature, about 294 K); JSON inputs carry only
total and elastic cross sections.

The cache record (a pickle of plain numpy arrays, no library objects) holds:

* ``energy``, ``total``, ``elastic``: pointwise cross sections in eV and barns
  on the evaluation's union grid;
* ``mu_energy``, ``mubar``: mean cosine of elastic scattering in the
  centre-of-mass frame against incident energy (absent for JSON inputs);
* ``gamma``: photon production, as a transport code sees it: per reaction
  the cross section on the union grid and per photon product its yield
  (tabulated) and energy distribution (discrete line or tabulated spectra).

Everything that involves judgement (thinning, averaging, dropping weak lines)
happens later, in stage 2, so it can be redone without rerunning NJOY.
"""
from __future__ import annotations

import lzma
import os
import pickle
import shutil
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

CACHE_VERSION = 1
NJOY_TOLERANCE = 0.001  # RECONR fractional reconstruction tolerance (0.1 %)


def _tab1(f) -> dict:
    """Plain-array form of an openmc Tabulated1D (ENDF TAB1 semantics)."""
    return {
        "x": np.asarray(f.x, dtype=float),
        "y": np.asarray(f.y, dtype=float),
        "breakpoints": np.asarray(f.breakpoints, dtype=int),
        "interpolation": np.asarray(f.interpolation, dtype=int),
    }


def _mean_cosine(mu_dist) -> float:
    """Mean of an angular distribution (openmc.stats Univariate)."""
    from openmc.stats import Discrete, Mixture, Tabular, Uniform

    if isinstance(mu_dist, Uniform):
        return 0.5 * (mu_dist.a + mu_dist.b)
    if isinstance(mu_dist, Tabular):
        return float(mu_dist.mean())
    if isinstance(mu_dist, Discrete):
        p = np.asarray(mu_dist.p, dtype=float)
        return float(np.dot(mu_dist.x, p) / p.sum())
    if isinstance(mu_dist, Mixture):
        w = np.asarray(mu_dist.probability, dtype=float)
        return float(sum(wi * _mean_cosine(d) for wi, d in zip(w, mu_dist.distribution)) / w.sum())
    raise TypeError(f"unsupported angular distribution {type(mu_dist).__name__}")


def _lab_to_cm_mean(mu_dist, awr: float) -> float:
    """Mean CM cosine of elastic scattering given a LAB-frame distribution.

    For elastic scattering off a target of mass ratio A the lab cosine is
    mu_L = (1 + A mu_c) / sqrt(1 + A^2 + 2 A mu_c); the CM density is the lab
    density times d mu_L / d mu_c. Integrated numerically on a fine grid.
    """
    mu_c = np.linspace(-1.0, 1.0, 4001)
    s = np.sqrt(1.0 + awr * awr + 2.0 * awr * mu_c)
    mu_l = (1.0 + awr * mu_c) / s
    dmu_l = (awr / s) - (1.0 + awr * mu_c) * awr / s**3
    from openmc.stats import Tabular, Uniform

    if isinstance(mu_dist, Uniform):
        p_l = np.full_like(mu_l, 0.5)
    elif isinstance(mu_dist, Tabular):
        if mu_dist.interpolation == "histogram":
            idx = np.clip(np.searchsorted(mu_dist.x, mu_l, side="right") - 1, 0, len(mu_dist.p) - 1)
            p_l = np.asarray(mu_dist.p)[idx]
        else:
            p_l = np.interp(mu_l, mu_dist.x, mu_dist.p)
    else:
        raise TypeError(f"unsupported LAB angular distribution {type(mu_dist).__name__}")
    p_c = p_l * dmu_l
    return float(np.trapezoid(mu_c * p_c, mu_c) / np.trapezoid(p_c, mu_c))


def _elastic_mubar(data, warnings_out: list) -> tuple[np.ndarray, np.ndarray]:
    rx = data.reactions[2]
    dist = rx.products[0].distribution[0]
    ang = dist.angle
    e = np.asarray(ang.energy, dtype=float)
    if rx.center_of_mass:
        mub = np.array([_mean_cosine(m) for m in ang.mu])
    else:
        warnings_out.append("elastic angular distribution given in the LAB frame; converted to CM")
        mub = np.array([_lab_to_cm_mean(m, data.atomic_weight_ratio) for m in ang.mu])
    return e, mub


def _spectrum(dist) -> dict:
    """Plain form of one outgoing photon energy distribution (openmc.stats)."""
    from openmc.stats import Discrete, Mixture, Tabular

    if isinstance(dist, Tabular):
        return {"kind": "tabular", "x": np.asarray(dist.x, float), "p": np.asarray(dist.p, float),
                "interpolation": dist.interpolation}
    if isinstance(dist, Discrete):
        return {"kind": "discrete", "x": np.asarray(dist.x, float), "p": np.asarray(dist.p, float)}
    if isinstance(dist, Mixture):
        return {"kind": "mixture", "probability": np.asarray(dist.probability, float),
                "parts": [_spectrum(d) for d in dist.distribution]}
    raise TypeError(f"unsupported photon spectrum {type(dist).__name__}")


def _photon_products(data, T: str, warnings_out: list) -> list[dict]:
    """Every photon-emitting reaction with its cross section and products."""
    from openmc.data import DiscretePhoton, ContinuousTabular, Tabulated1D

    grid = np.asarray(data.energy[T], dtype=float)
    out = []
    for mt, rx in data.reactions.items():
        photons = [p for p in rx.products if p.particle == "photon"]
        if not photons:
            continue
        xs_fn = rx.xs.get(T)
        if xs_fn is None:
            warnings_out.append(f"MT{mt}: photon products without a cross section; skipped")
            continue
        xs = np.asarray(xs_fn(grid), dtype=float)
        entry = {"mt": int(mt), "xs": xs, "products": []}
        for p in photons:
            if not isinstance(p.yield_, Tabulated1D):
                # Polynomial yields occur only for fission-like multiplicities.
                xg = grid
                y = {"x": xg, "y": np.asarray(p.yield_(xg), float),
                     "breakpoints": np.array([len(xg)]), "interpolation": np.array([2])}
            else:
                y = _tab1(p.yield_)
            for d in p.distribution:
                en = d.energy
                if isinstance(en, DiscretePhoton):
                    entry["products"].append({
                        "kind": "line", "yield": y, "energy": float(en.energy),
                        "primary": bool(en.primary_flag == 2),
                        "awr": float(en.atomic_weight_ratio),
                        "probability": 1.0 / len(p.distribution)})
                elif isinstance(en, ContinuousTabular):
                    entry["products"].append({
                        "kind": "tabular", "yield": y,
                        "incident": np.asarray(en.energy, float),
                        "breakpoints": np.asarray(en.breakpoints, int),
                        "interpolation": np.asarray(en.interpolation, int),
                        "spectra": [_spectrum(s) for s in en.energy_out],
                        "probability": 1.0 / len(p.distribution)})
                else:
                    warnings_out.append(f"MT{mt}: photon distribution {type(en).__name__} skipped")
        out.append(entry)
    return out


# ENDF-6 redundancy: a sum reaction is redundant where its parts are given.
# (sum MT, first part, last part); MT 18 is the sum of 19-21 and 38.
_SUMS = ((4, 50, 91), (16, 875, 891), (18, 19, 21), (103, 600, 649), (104, 650, 699),
         (105, 700, 749), (106, 750, 799), (107, 800, 849))


def partial_mts(mts) -> list[int]:
    """The non-redundant partial reactions among the MT numbers present, by
    the redundancy rules of ENDF-6: the partials whose sum is the total.

    Elastic (2), the lumped or the level-wise inelastic (4 or 50-91), every
    other neutron-out or absorption channel (5, 11, 16-17, 19-26, 28-45,
    102-117, 152-200) and the level-wise charged-particle (600-849) and
    (n,2n) (875-891) reactions; a sum reaction (4, 16, 18, 103-107) counts
    only where none of its parts is given. MT 1, 3, 10, 27, 101 and the
    production, heating and damage entries (201 and above, outside the
    level-wise ranges) are never partials."""
    mts = set(int(m) for m in mts)
    leaf = {m for m in mts
            if m in (2, 4, 5, 11) or 16 <= m <= 26 or 28 <= m <= 45 or 50 <= m <= 91
            or 102 <= m <= 117 or 152 <= m <= 200 or 600 <= m <= 849 or 875 <= m <= 891}
    for total, a, b in _SUMS:
        parts = any(a <= m <= b for m in mts)
        if total == 18:
            parts = parts or 38 in mts
        if parts:
            leaf.discard(total)
    return sorted(leaf)


def total_from_partials(data, T: str, grid: np.ndarray) -> tuple[np.ndarray, list[int]]:
    """Sum of the non-redundant partial cross sections on the grid (each zero
    below its threshold) and the MT numbers summed."""
    leaf = partial_mts(mt for mt, rx in data.reactions.items() if T in rx.xs)
    total = np.zeros_like(grid)
    for mt in leaf:
        total += np.asarray(data.reactions[mt].xs[T](grid), float)
    return total, leaf


def total_check(total: np.ndarray, summed: np.ndarray, source: str, leaf) -> dict:
    """Largest relative difference between the total used and the sum of the
    non-redundant partials (recorded per input, reported by `report`)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        rel = np.where(total > 0, np.abs(summed - total) / total, np.where(summed > 0, 1.0, 0.0))
    return {"source": source, "partials": [int(m) for m in leaf],
            "max_rel_diff": float(np.max(rel)) if len(rel) else 0.0}


def _from_openmc(data, T: str, warnings_out: list) -> dict:
    grid = np.asarray(data.energy[T], dtype=float)
    summed, leaf = total_from_partials(data, T, grid)
    if 1 in data.reactions and T in data.reactions[1].xs:
        # ACE tables carry NJOY's total (RECONR rebuilds it from the
        # reconstructed partials); it is checked against their sum.
        total = np.asarray(data.reactions[1].xs[T](grid), float)
        source = "MT1 of the processed file"
    else:
        # OpenMC HDF5 files store no MT1, and they mark the lumped reactions
        # MT 103-107 redundant where the level-wise MT 600-849 are given
        # (and MT 4 where MT 50-91 are): the total is the sum of the
        # non-redundant partials by the ENDF-6 rules.
        total = summed
        source = "sum of the non-redundant partials (ENDF-6 redundancy rules)"
    elastic = np.asarray(data.reactions[2].xs[T](grid), float)
    mu_e, mub = _elastic_mubar(data, warnings_out)
    return {
        "energy": grid, "total": total, "elastic": elastic,
        "mu_energy": mu_e, "mubar": mub, "temperature": T,
        "gamma": _photon_products(data, T, warnings_out),
        "total_check": total_check(total, summed, source, leaf),
    }


def _decompress(src: Path, dst: Path) -> None:
    with lzma.open(src, "rb") as f, open(dst, "wb") as g:
        shutil.copyfileobj(f, g, 1 << 20)


def njoy_executable() -> str:
    exe = os.environ.get("CORVEX_NJOY") or shutil.which("njoy")
    if exe is None:
        import sys
        cand = Path(sys.executable).parent / "njoy"
        if cand.exists():
            exe = str(cand)
    if exe is None:
        raise RuntimeError("NJOY executable not found (pip install njoy, or set CORVEX_NJOY)")
    return exe


def process_endf(src: Path, workdir: Path) -> dict:
    import openmc.data
    from openmc.data.njoy import make_ace

    endf = workdir / "endf"
    _decompress(src, endf)
    make_ace(str(endf), temperatures=[0.0], output_dir=str(workdir), pendf=False,
             error=NJOY_TOLERANCE, broadr=False, heatr=False, gaspr=False, purr=False,
             njoy_exec=njoy_executable())
    ace = workdir / "ace"
    text = ace.read_text()
    first = text.split(None, 1)[0]
    if len(first) > 1 and first[1] == ".":
        # A one-digit ZAID (the free neutron, "1.01c") looks like the 2.0
        # header style to the reader; a leading zero keeps the same ZAID.
        ace.write_text(text.replace(first, "0" + first, 1))
    first_zaid = ace.read_text().split(None, 1)[0]
    if first_zaid.split(".")[0].lstrip("0") == "1" and len(first_zaid.split(".")[0]) <= 2:
        return _free_neutron(ace)
    data = openmc.data.IncidentNeutron.from_ace(str(ace))
    notes: list[str] = []
    rec = _from_openmc(data, data.temperatures[0], notes)
    rec["processing"] = (f"NJOY {njoy_version()} RECONR (tolerance {NJOY_TOLERANCE:g}, 0 K) "
                         "+ ACER, read with openmc.data")
    rec["notes"] = notes
    return rec


def _free_neutron(ace: Path) -> dict:
    """The free neutron ("n1"): openmc.data's incident-neutron reader does not
    take Z = 0, so the cross sections come from the ACE table's ESZ block.
    n-n scattering is between identical particles, so its CM angular
    distribution is symmetric about 90 degrees and the mean cosine is 0."""
    from openmc.data.ace import get_table

    t = get_table(str(ace))
    n = int(t.nxs[3])
    i = int(t.jxs[1])
    e = np.asarray(t.xss[i:i + n], float) * 1e6
    total = np.asarray(t.xss[i + n:i + 2 * n], float)
    elastic = np.asarray(t.xss[i + 3 * n:i + 4 * n], float)
    return {"energy": e, "total": total, "elastic": elastic,
            "mu_energy": np.array([e[0], e[-1]]), "mubar": np.zeros(2), "temperature": "0K",
            "gamma": [],
            "processing": (f"NJOY {njoy_version()} RECONR (tolerance {NJOY_TOLERANCE:g}, 0 K) "
                           "+ ACER, ESZ block read directly"),
            "notes": ["identical particles: symmetric CM angular distribution, mean cosine 0"]}


def process_hdf5(src: Path, workdir: Path) -> dict:
    import openmc.data

    h5 = workdir / "data.h5"
    _decompress(src, h5)
    data = openmc.data.IncidentNeutron.from_hdf5(str(h5))
    notes: list[str] = []
    T = data.temperatures[0]
    rec = _from_openmc(data, T, notes)
    rec["processing"] = f"OpenMC HDF5 as distributed ({T}), read with openmc.data"
    rec["notes"] = notes
    return rec


def process_json(src: Path, workdir: Path) -> dict:
    import json

    with lzma.open(src, "rt") as f:
        d = json.load(f)
    # The files list their temperature ("294"); the reactions also hold a
    # "0" entry with only MT 1 and MT 2, both the 0 K elastic cross section
    # (for resonance up-scattering in Monte Carlo codes), which is no total.
    listed = [str(t) for t in d.get("temperatures", []) if str(t) in d["reactions"]]
    T = listed[0] if listed else max(d["reactions"], key=lambda t: len(d["reactions"][t]))
    grid = np.asarray(d["energy"][T], dtype=float)

    def xs(mt):
        r = d["reactions"][T][str(mt)]
        v = np.zeros_like(grid)
        i0 = int(r["threshold_idx"])
        vals = np.asarray(r["xs"], dtype=float)
        v[i0:i0 + len(vals)] = vals
        return v

    present = [int(k) for k in d["reactions"][T]]
    leaf = partial_mts(present)
    summed = np.zeros_like(grid)
    for mt in leaf:
        summed += xs(mt)
    if 1 in present:
        total, source = xs(1), "MT1 of the file"
    else:
        total, source = summed, "sum of the non-redundant partials (ENDF-6 redundancy rules)"
    return {
        "total_check": total_check(total, summed, source, leaf),
        "energy": grid, "total": total, "elastic": xs(2), "mu_energy": None, "mubar": None,
        "temperature": f"{T}K", "gamma": [],
        "processing": f"pointwise JSON as distributed ({T} K)",
        "notes": ["no elastic angular distribution in this input: mean cosine borrowed "
                  "(see provenance)", "no photon-production data"],
    }


_NJOY_VERSION = None


def njoy_version() -> str:
    global _NJOY_VERSION
    if _NJOY_VERSION is None:
        try:
            from importlib.metadata import version
            _NJOY_VERSION = version("njoy")
        except Exception:  # pragma: no cover - informational only
            _NJOY_VERSION = "2016"
    return _NJOY_VERSION


# Inputs whose stage-1 record changed since version 1: the OpenMC HDF5 and
# JSON readers build or check the total from the partials (version 2).
# ENDF-6 records are unchanged (NJOY's total) and keep version 1.
CACHE_VERSION_READERS = 2


def cache_path(cache_dir: Path, rel_file: str) -> Path:
    key = rel_file.replace("/", "__")
    endf = rel_file.endswith((".endf", ".endf.xz"))
    return cache_dir / f"{key}.v{CACHE_VERSION if endf else CACHE_VERSION_READERS}.pkl"


def process_file(data_dir: Path, rel_file: str, fmt: str, cache_dir: Path) -> dict:
    """Process one input file (cached by its path; surrogates share files)."""
    out = cache_path(cache_dir, rel_file)
    if out.exists():
        with open(out, "rb") as f:
            return pickle.load(f)
    src = data_dir / rel_file
    t0 = time.time()
    with tempfile.TemporaryDirectory(prefix="corvex-gen-") as tmp, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tmp = Path(tmp)
        if fmt == "ENDF-6":
            rec = process_endf(src, tmp)
        elif fmt.startswith("OpenMC HDF5"):
            rec = process_hdf5(src, tmp)
        elif fmt.upper().startswith("JSON"):
            rec = process_json(src, tmp)
        else:
            raise ValueError(f"unknown input format {fmt!r} for {rel_file}")
    rec["file"] = rel_file
    rec["seconds"] = time.time() - t0
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp_out = out.with_suffix(".tmp")
    with open(tmp_out, "wb") as f:
        pickle.dump(rec, f, protocol=pickle.HIGHEST_PROTOCOL)
    os.replace(tmp_out, out)
    return rec
