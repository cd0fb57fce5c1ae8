"""The accuracy record: point kernel against OpenMC, written to docs/validation-mc.md.

    PYTHONPATH=python nice .venv/bin/python bench/bench_mc_validation.py [--only photon|neutron]

Photons: water, ordinary concrete, iron, lead; 0.1, 0.5, 1, 3 and 10 MeV;
spheres of 1, 2, 4, 6 and 8 mean free paths (at the source energy) for the
fit, 3 and 5 mean free paths held out.
Neutrons: 14.1 and 2 MeV; water, ordinary concrete, iron; 20, 40, 60, 100
and 150 cm for the fit, 30 and 80 cm held out; every case from 40 cm on runs
with the corrected weight windows (pilot + point kernel with build-up).

For every held-out case the table gives the point kernel without build-up,
the point kernel times the build-up fitted (``BuildupFit``, Shin-Ishii over
thickness) on the other thicknesses, and the Monte Carlo value with its
standard deviation. For neutron sources it also compares the point kernel's
coupled secondary-photon dose with the Monte Carlo photon dose of the same
runs, at every thickness.

All quantities are the AP dose at the outer surface, per source particle.
Runs are cached ($CORVEX_MC_CACHE); the raw records go to
bench/results/validation_mc.json.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "examples"))
sys.path.insert(0, str(ROOT / "python"))

import corvex_core as cx  # noqa: E402

from materials import IRON, LEAD, ORDINARY_CONCRETE, WATER  # noqa: E402
from corvex.openmc import Campaign, build_library, run_buildup_campaign  # noqa: E402

PHOTON_MATERIALS = {"water": WATER, "ordinary concrete": ORDINARY_CONCRETE, "iron": IRON,
                    "lead": LEAD}
PHOTON_ENERGIES = [1e5, 5e5, 1e6, 3e6, 1e7]
PHOTON_FIT_MFP = [1.0, 2.0, 4.0, 6.0, 8.0]
PHOTON_HELD_MFP = [3.0, 5.0]

NEUTRON_MATERIALS = {"water": WATER, "ordinary concrete": ORDINARY_CONCRETE, "iron": IRON}
NEUTRON_ENERGIES = [14.1e6, 2e6]
NEUTRON_FIT_CM = [20.0, 40.0, 60.0, 100.0, 150.0]
NEUTRON_HELD_CM = [30.0, 80.0]
KEY = {"photon": "dose-AP-photon", "neutron": "dose-AP-neutron"}
NO_SCORE: list[str] = []


def mfp_cm(mat, energy):
    # optical thickness of 1 cm = attenuation coefficient; its inverse is the mfp
    return 1.0 / cx.calculate_flux([cx.Layer(1.0, mat)], cx.Source("photon", energy)) \
        .optical_thickness


def histories_for(tau):
    # enough histories that about 400 photons cross the surface uncollided
    # at the deepest cases (build-up only adds to that), at least 20000
    n = min(1_000_000, max(20_000, int(400 * math.exp(tau))))
    return int(math.ceil(n / 10.0) * 10)


def photon_campaign(lib, cache, workers):
    cases = []
    for name, mat in PHOTON_MATERIALS.items():
        for e in PHOTON_ENERGIES:
            mfp = mfp_cm(mat, e)
            for tau in PHOTON_FIT_MFP + PHOTON_HELD_MFP:
                n = histories_for(tau)
                c = run_buildup_campaign({name: mat}, "photon", [e], [round(tau * mfp, 6)],
                                         batches=10, particles_per_batch=n // 10, library=lib,
                                         cache_dir=cache, workers=1, progress=False)
                cases += c.cases
    return Campaign(cases)


def neutron_campaign(lib, cache, workers, n_plain, n_ww):
    cases = []
    for name, mat in NEUTRON_MATERIALS.items():
        for e in NEUTRON_ENERGIES:
            for t in NEUTRON_FIT_CM + NEUTRON_HELD_CM:
                ww = t >= 40.0
                n = n_ww if ww else n_plain
                c = run_buildup_campaign({name: mat}, "neutron", [e], [t], batches=10,
                                         particles_per_batch=n // 10, library=lib,
                                         cache_dir=cache, workers=1, progress=False,
                                         weight_windows="corrected" if ww else None,
                                         pilot_particles=n)
                cases += c.cases
                print(f"  {name} {e:g} eV {t:g} cm: {c.cases[0].cpu_s:.0f} s CPU", flush=True)
    return Campaign(cases)


def held_out_rows(camp, particle, held_of):
    rows = []
    key = KEY[particle]
    mats = PHOTON_MATERIALS if particle == "photon" else NEUTRON_MATERIALS
    energies = PHOTON_ENERGIES if particle == "photon" else NEUTRON_ENERGIES
    for name in mats:
        for e in energies:
            cases = camp.select(name, e)
            if not cases:
                continue
            held = held_of(name, e)
            is_held = [any(math.isclose(c.thickness_cm, h, rel_tol=1e-6) for h in held)
                       for c in cases]
            # a case where no particle scored has no build-up to fit
            train = [c for c, h in zip(cases, is_held) if not h and c.record.mc[key] > 0]
            test = [c for c, h in zip(cases, is_held) if h]
            lost = [c.thickness_cm for c in cases if c.record.mc[key] <= 0]
            if lost:
                NO_SCORE.append(f"{name}, {fmt_e(e)} MeV: no score at "
                                + ", ".join(f"{t:g} cm" for t in lost))
            if len(train) < 2:
                continue
            fit = cx.BuildupFit([c.point for c in train], [c.record for c in train])
            for c in test:
                r = c.record
                if r.mc[key] <= 0:
                    continue
                b = fit.interpolate(key, warn=False, thickness_cm=c.thickness_cm)
                mc, sd = r.mc[key], r.mc_std_dev[key]
                pk0 = r.pk[key]
                rows.append(dict(material=name, energy_ev=e, thickness_cm=c.thickness_cm,
                                 tau=r.optical_thickness, pk=pk0, fit_b=b.value,
                                 pk_fit=pk0 * b.value, mc=mc, sd=sd,
                                 extrapolated=b.is_extrapolated))
    return rows


def coupled_rows(camp):
    rows = []
    for c in sorted(camp.cases, key=lambda c: (c.material, -c.energy_ev, c.thickness_cm)):
        r = c.record
        mc = r.mc.get("dose-AP-coupled-photon")
        pk = r.pk.get("dose-AP-coupled-photon-kernel")
        if mc is None or pk is None:
            continue
        rows.append(dict(material=c.material, energy_ev=c.energy_ev, thickness_cm=c.thickness_cm,
                         pk=pk, mc=mc, sd=r.mc_std_dev["dose-AP-coupled-photon"],
                         n_dose=r.mc["dose-AP-neutron"]))
    return rows


def fmt_e(e):
    return f"{e / 1e6:g}"


def write_md(photon, neutron, coupled, meta, path):
    L = ["# Point kernel against Monte Carlo", "",
         "Generated by `bench/bench_mc_validation.py` from OpenMC 0.16 runs on a library built "
         "by `corvex.openmc.build_library` from the same evaluated files as the compiled "
         "tables (neutron: ENDF/B-VIII.1 and the other evaluations of "
         "`../shared/data/neutron/sources.csv`, processed with NJOY at 294 K; photon: "
         "ENDF/B-VIII.1 photoatomic + atomic relaxation). Point source at the centre of one "
         "sphere, vacuum outside, AP dose (ICRP 116) at the outer surface per source particle.",
         "",
         "Columns: PK = point kernel without build-up; PK x B = point kernel times the "
         "build-up factor that `BuildupFit` (Shin-Ishii over `thickness_cm`) fitted to the "
         "Monte Carlo records at the other thicknesses; MC = OpenMC with one standard "
         "deviation; ratios to MC; z = (PK x B - MC)/sd. Held-out thicknesses lie inside the "
         "fitted range.", ""]
    for title, rows, unit, goal in (
            ("Photons", photon, "mfp", 0.05), ("Neutrons", neutron, "cm", 0.10)):
        if not rows:
            continue
        worst = max(abs(r["pk_fit"] / r["mc"] - 1) for r in rows)
        n_ok = sum(abs(r["pk_fit"] / r["mc"] - 1) <= goal for r in rows)
        L += [f"## {title}", "",
              f"{n_ok} of {len(rows)} held-out cases within {goal:.0%}; largest deviation "
              f"{worst:.1%}.", "",
              "| material | E (MeV) | t (cm) | tau | PK | PK x B | MC +- sd | PK/MC | "
              "PK x B/MC | z |", "|---|---|---|---|---|---|---|---|---|---|"]
        for r in rows:
            z = (r["pk_fit"] - r["mc"]) / r["sd"] if r["sd"] > 0 else float("nan")
            L.append(f"| {r['material']} | {fmt_e(r['energy_ev'])} | {r['thickness_cm']:.4g} | "
                     f"{r['tau']:.2f} | {r['pk']:.3e} | {r['pk_fit']:.3e} | "
                     f"{r['mc']:.3e} +- {r['sd'] / r['mc']:.1%} | {r['pk'] / r['mc']:.3f} | "
                     f"{r['pk_fit'] / r['mc']:.3f} | {z:+.1f} |")
        L.append("")
    if coupled:
        L += ["## Secondary photons of neutron sources", "",
              "The point kernel's coupled secondary-photon dose "
              "(`calculate_secondary_photon_dose`, photons made along every chord of each "
              "layer, no photon build-up) against the Monte Carlo dose of the photons the "
              "neutrons made, in the same runs. tau is not defined here; n dose is the "
              "Monte Carlo neutron dose for scale.", "",
              "| material | E (MeV) | t (cm) | PK photon | MC photon +- sd | PK/MC | "
              "MC photon / MC neutron |", "|---|---|---|---|---|---|---|"]
        for r in coupled:
            L.append(f"| {r['material']} | {fmt_e(r['energy_ev'])} | {r['thickness_cm']:.4g} | "
                     f"{r['pk']:.3e} | {r['mc']:.3e} +- {r['sd'] / r['mc']:.1%} | "
                     f"{r['pk'] / r['mc']:.3f} | {r['mc'] / r['n_dose']:.3f} |")
        L.append("")
    if NO_SCORE:
        L += ["## Cases without a score", "",
              "No history reached the outer surface (the dose there is below what these "
              "runs resolve); they are left out of the fits:", ""]
        L += [f"- {x}" for x in NO_SCORE] + [""]
    L += ["## Cost", ""] + [f"- {k}: {v}" for k, v in meta.items()] + [""]
    path.write_text("\n".join(L) + kept_section(path))


# The build-up library's validation (tools/gen_buildup.py validate) lives in
# the same document between its own markers; rewriting the point-kernel record
# must not drop it.
SECTION = ("<!-- build-up library: generated by tools/gen_buildup.py validate -->",
           "<!-- end of the build-up library section -->")


def kept_section(path) -> str:
    try:
        text = path.read_text()
    except FileNotFoundError:
        return ""
    start, end = text.find(SECTION[0]), text.find(SECTION[1])
    if start < 0 or end < start:
        return ""
    return "\n" + text[start:end + len(SECTION[1])] + "\n"


def stored_cases(camp) -> list[dict]:
    """A campaign's cases as the JSON store keeps them."""
    return [dict(material=c.material, energy_ev=c.energy_ev, thickness_cm=c.thickness_cm,
                 cpu_s=c.cpu_s, histories=c.histories, record=c.record.to_dict())
            for c in camp.cases]


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--only", choices=["photon", "neutron", "report"], default=None,
                    help="one particle's campaign, or 'report': only rewrite the document "
                         "from bench/results/validation_mc.json")
    ap.add_argument("--workers", type=int, default=1)
    ap.add_argument("--neutron-histories", type=int, default=10000)
    ap.add_argument("--neutron-ww-histories", type=int, default=6000)
    ap.add_argument("--library", default=os.environ.get("CORVEX_OPENMC_LIBRARY",
                                                        "/work/cache/openmc-lib"))
    a = ap.parse_args(argv)
    cache = os.environ.get("CORVEX_MC_CACHE")
    lib = build_library(materials=list(PHOTON_MATERIALS.values()), library_dir=a.library)
    out = HERE / "results" / "validation_mc.json"
    out.parent.mkdir(exist_ok=True)
    store = json.loads(out.read_text()) if out.exists() else {}
    meta = store.get("meta", {})
    if a.only in (None, "photon"):
        t0 = time.time()
        camp = photon_campaign(lib, cache, a.workers)
        store["photon"] = stored_cases(camp)
        meta["photon runs"] = (f"{len(camp.cases)} runs, {sum(c.histories for c in camp.cases)}"
                               f" histories, {sum(c.cpu_s for c in camp.cases) / 3600:.2f} "
                               f"CPU hours")
        print(f"photons: {time.time() - t0:.0f} s", flush=True)
    if a.only in (None, "neutron"):
        t0 = time.time()
        camp = neutron_campaign(lib, cache, a.workers, a.neutron_histories,
                                a.neutron_ww_histories)
        store["neutron"] = stored_cases(camp)
        meta["neutron runs"] = (f"{len(camp.cases)} runs (corrected weight windows from 40 cm, "
                                f"pilot included), "
                                f"{sum(c.cpu_s for c in camp.cases) / 3600:.2f} CPU hours")
        print(f"neutrons: {time.time() - t0:.0f} s", flush=True)
    # another instance (the other particle) may have written meanwhile
    latest = json.loads(out.read_text()) if out.exists() else {}
    for kind in ("photon", "neutron"):
        if a.only not in (None, kind) and kind in latest:
            store[kind] = latest[kind]
            if f"{kind} runs" in latest.get("meta", {}):
                meta[f"{kind} runs"] = latest["meta"][f"{kind} runs"]
    store["meta"] = meta
    out.write_text(json.dumps(store, indent=1))

    def camp_of(kind):
        from corvex.openmc.campaign import CampaignCase
        return Campaign([CampaignCase(d["material"], kind, d["energy_ev"], d["thickness_cm"],
                                      cx.BuildupResult.from_dict(d["record"]), d["cpu_s"],
                                      d["histories"]) for d in store.get(kind, [])])

    def photon_held(name, e):
        mfp = mfp_cm(PHOTON_MATERIALS[name], e)
        return [round(t * mfp, 6) for t in PHOTON_HELD_MFP]

    photon = held_out_rows(camp_of("photon"), "photon", photon_held) if "photon" in store else []
    ncamp = camp_of("neutron")
    neutron = held_out_rows(ncamp, "neutron", lambda n, e: NEUTRON_HELD_CM) \
        if "neutron" in store else []
    write_md(photon, neutron, coupled_rows(ncamp), meta, ROOT / "docs" / "validation-mc.md")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
