"""Figures of merit of weight windows in OpenMC: analog, the core's plain plan,
the corrected plan (pilot + point kernel with build-up, several energy groups,
photon windows) and OpenMC's own WeightWindowGenerator (MAGIC).

    PYTHONPATH=python nice .venv/bin/python bench/bench_mc_ww.py [--budget S] [--workers N]

Problems (point source at the centre of a sphere of ordinary concrete):
  * 14.1 MeV neutrons, 50 / 100 / 150 cm: the outer-surface neutron dose (AP)
    and, in the same runs, the coupled photon dose;
  * Co-60 lines (1.1732 and 1.3325 MeV photons), 100 cm: the photon dose (AP).

Variants: analog; the core's plain plan (build_weight_windows_maybe); the
corrected plan (corvex.openmc.corrected_plan, aimed at the tallied dose, with
photon windows for the coupled problems); OpenMC's WeightWindowGenerator
(MAGIC, 10 on-the-fly updates on the corrected plan's mesh and groups); and,
for the coupled problems, the corrected plan aimed at the secondary-photon
dose ("corrected-photon").

For each variant the production runs are pooled over seeds; the figure of
merit is FOM = 1 / (R^2 T) with R the pooled relative error and T the
transport CPU of the pooled runs (process CPU times the share of wall time
spent in the simulation, so the library loading of each short run is left
out). The cost of making the windows (the corrected plan's pilot run, the
generator's run) is charged as an overhead: at a total CPU budget B the
effective FOM is FOM_prod (B - overhead) / B (``--budget``, default 600 s), so
every variant is compared at equal total CPU. Each pooled tally is compared
with a long analog run: z = (x - x_ref) / sqrt(s^2 + s_ref^2).

Runs are cached (``$CORVEX_MC_CACHE``, default ~/.cache/corvex/mc-runs): the
script resumes, and a rerun only re-reads. Results go to
bench/results/mc_ww.json and bench/results/mc_ww.md.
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
sys.path.insert(0, str(HERE.parent / "examples"))
sys.path.insert(0, str(HERE.parent / "python"))

import numpy as np  # noqa: E402
import corvex_core as cx  # noqa: E402

from materials import ORDINARY_CONCRETE  # noqa: E402
from corvex.openmc import build_library, corrected_plan, to_openmc  # noqa: E402
from corvex.openmc.campaign import run_specs  # noqa: E402
from corvex.openmc.model import shield_model  # noqa: E402
from corvex.openmc.run import execute, spec_from_model  # noqa: E402

CO60 = [(1.1732e6, 0.9985), (1.3325e6, 0.9998)]

# (name, source, thickness, target particle, photons scored, tally keys)
PROBLEMS = [
    ("n14-50", ("neutron", 14.1e6), 50.0),
    ("n14-100", ("neutron", 14.1e6), 100.0),
    ("n14-150", ("neutron", 14.1e6), 150.0),
    ("co60-100", ("photon", CO60), 100.0),
]

# histories per production run and number of seeds, per problem and variant;
# the long analog reference: histories per run and number of runs
# OpenMC's generator makes windows that follow the flux with its 1/r^2, so
# the population grows with the shell volume and a history costs ~R^3: its
# generator and production runs get fewer histories (the FOM does not depend
# on the number of histories; the CPU is what is compared).
PLAN = {
    "n14-50": dict(prod=(4000, 4), ref=(20000, 6), pilot=4000, magic=(8000, 4000)),
    "n14-100": dict(prod=(4000, 4), ref=(40000, 5), pilot=6000, magic=(3000, 1000)),
    "n14-150": dict(prod=(4000, 4), ref=(50000, 6), pilot=8000, magic=(2000, 400)),
    "co60-100": dict(prod=(20000, 4), ref=(400000, 6), pilot=100000, magic=(10000, 1000)),
}
VARIANTS = ("analog", "plain", "corrected", "magic", "corrected-photon")


def scales(sm):
    return {n: 1.0 / sm.skin_volume_cm3 * (1e-12 if n.startswith("dose") else 1.0)
            for n in sm.tally_names}


def problem(name):
    for n, (p, e), t in PROBLEMS:
        if n == name:
            return cx.Source(p, e), [cx.Layer(t, ORDINARY_CONCRETE)]
    raise KeyError(name)


def keys_of(src):
    return (["dose-AP-neutron", "dose-AP-photon"] if src.particle == "neutron"
            else ["dose-AP-photon"])


def model_spec(src, layers, n, seed, xs, label, wws=None, extra=None, generators=None,
               keep=()):
    sm = shield_model(layers, src, geometries=("AP",), batches=10,
                      particles_per_batch=max(1, n // 10), seed=seed)
    s = sm.model.settings
    if wws:
        s.weight_windows = wws
        s.weight_windows_on = True
    if extra:
        s.weight_windows_file = "weight_windows.h5"
        s.weight_windows_on = True
    if generators:
        s.weight_window_generators = generators
    spec = spec_from_model(sm.model, xs, scales(sm), label=label, extra_files=extra or {},
                           keep_files=keep)
    if extra:
        # OpenMC writes the file's absolute path; the run reads it from its own directory
        spec.xml = spec.xml.replace(str(s.weight_windows_file), "weight_windows.h5")
    return spec


def pooled(runs, key):
    m = np.array([r.values[key][0] for r in runs])
    s = np.array([r.values[key][1] for r in runs])
    mean = m.mean()
    sd = math.sqrt((s ** 2).sum()) / len(runs)
    return mean, sd


def windows_for(name, variant, src, layers, xs, cache, pilot_n, mesh_plan):
    """(weight windows list, extra files, overhead CPU s, note)."""
    q = cx.Quantity.dose("AP")
    target = src.particle
    if variant == "analog":
        return None, None, 0.0, ""
    if variant == "plain":
        plan = cx.build_weight_windows_maybe(layers, src, q, target)
        if plan is None:
            return None, None, 0.0, "plan skipped"
        return [to_openmc(plan, target)[1]], None, 0.0, f"{len(plan.r_grid) - 1} radial bins"
    if variant == "corrected-photon":
        # the same method aimed at the secondary-photon dose: neutrons weighed
        # by flux (their photons come from every energy), photons by dose
        if src.particle != "neutron":
            return None, None, None, "not a coupled problem"
        plans = corrected_plan(layers, src, cx.Quantity.secondary_photon_dose("AP"), "neutron",
                               photons=True, pilot_particles=pilot_n, library=xs,
                               cache_dir=cache)
        mesh, w0 = to_openmc(plans[0])
        wws = [w0] + [to_openmc(p, mesh=mesh)[1] for p in plans[1:]]
        return wws, None, plans[0].cpu_s, "aimed at Quantity.secondary_photon_dose"
    if variant == "corrected":
        plans = mesh_plan
        mesh, w0 = to_openmc(plans[0])
        wws = [w0] + [to_openmc(p, mesh=mesh)[1] for p in plans[1:]]
        return wws, None, plans[0].cpu_s, (f"{len(plans[0].r_grid) - 1} radial bins, "
                                           f"{len(plans[0].energy_bounds) - 1} groups"
                                           + (", photon windows" if len(plans) > 1 else ""))
    if variant == "magic":
        import openmc
        plans = mesh_plan
        mesh = openmc.SphericalMesh(r_grid=plans[0].r_grid)
        gens = [openmc.WeightWindowGenerator(mesh, energy_bounds=p.energy_bounds,
                                             particle_type=p.particle, method="magic",
                                             max_realizations=10, update_interval=1,
                                             on_the_fly=True) for p in plans]
        spec = model_spec(src, layers, PLAN[name]["magic"][0], 4242, xs,
                          f"{name} magic generator", generators=gens,
                          keep=("weight_windows.h5",))
        res = execute(spec, cache_dir=cache)
        return None, {"weight_windows.h5": res.files["weight_windows.h5"]}, res.cpu_s, \
            f"generator: {res.histories} histories, 10 updates"
    raise KeyError(variant)


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--budget", type=float, default=600.0)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--only", nargs="*", default=None)
    ap.add_argument("--skip", nargs="*", default=(), choices=VARIANTS,
                    help="variants to leave out (e.g. magic where its cost is out of reach)")
    ap.add_argument("--library", default=os.environ.get("CORVEX_OPENMC_LIBRARY",
                                                        "/work/cache/openmc-lib"))
    a = ap.parse_args(argv)
    cache = os.environ.get("CORVEX_MC_CACHE")
    lib = build_library(materials=[ORDINARY_CONCRETE], library_dir=a.library)
    xs = str(lib.cross_sections)
    out_dir = HERE / "results"
    out_dir.mkdir(exist_ok=True)
    out_json = out_dir / "mc_ww.json"
    results = json.loads(out_json.read_text()) if out_json.exists() else {}
    for name, _, _ in PROBLEMS:
        if a.only and name not in a.only:
            continue
        src, layers = problem(name)
        plan = PLAN[name]
        t0 = time.time()
        print(f"== {name}", flush=True)
        q = cx.Quantity.dose("AP")
        cplans = corrected_plan(layers, src, q, src.particle,
                                photons=src.particle == "neutron", pilot_particles=plan["pilot"],
                                library=xs, cache_dir=cache)
        entry = {"variants": {}}
        n_ref, k_ref = plan["ref"]
        ref_specs = [model_spec(src, layers, n_ref, 10_000 + i, xs, f"{name} analog ref {i}")
                     for i in range(k_ref)]
        n, k = plan["prod"]
        var_specs = {}
        notes = {}
        overhead = {}
        variants = []
        for v in [v for v in VARIANTS if v not in a.skip]:
            wws, extra, ovh, note = windows_for(name, v, src, layers, xs, cache, plan["pilot"],
                                                cplans)
            if ovh is None:
                continue
            variants.append(v)
            notes[v], overhead[v] = note, ovh
            nv = plan["magic"][1] if v == "magic" else n
            var_specs[v] = [model_spec(src, layers, nv, 100 + i, xs, f"{name} {v} {i}",
                                       wws=wws, extra=extra) for i in range(k)]
        all_specs = ref_specs + [s for v in variants for s in var_specs[v]]
        runs = run_specs(all_specs, cache_dir=cache, workers=a.workers, progress=False)
        ref_runs, pos = runs[:k_ref], k_ref
        ref = {key: pooled(ref_runs, key) for key in keys_of(src)}
        ref_cpu = sum(r.transport_cpu_s for r in ref_runs)
        # the long analog run is also the best estimate of the analog FOM
        ref_fom = {key: (1.0 / ((s / m) ** 2 * ref_cpu) if m > 0 else 0.0)
                   for key, (m, s) in ref.items()}
        entry["reference"] = {"histories": n_ref * k_ref, "transport_cpu_s": ref_cpu,
                              "fom": ref_fom, **{key: list(v) for key, v in ref.items()}}
        for v in variants:
            vr = runs[pos:pos + k]
            pos += k
            tcpu = sum(r.transport_cpu_s for r in vr)
            row = {"note": notes[v], "overhead_cpu_s": overhead[v], "transport_cpu_s": tcpu,
                   "histories": sum(r.histories for r in vr), "tallies": {}}
            for key in keys_of(src):
                m, s = pooled(vr, key)
                rel = s / m if m > 0 else float("inf")
                fom = 1.0 / (rel ** 2 * tcpu) if m > 0 else 0.0
                rm, rs = ref[key]
                z = (m - rm) / math.hypot(s, rs) if (s or rs) else 0.0
                eff = fom * max(a.budget - overhead[v], 0.0) / a.budget
                row["tallies"][key] = {"mean": m, "std_dev": s, "rel_err": rel,
                                       "fom": fom, "fom_at_budget": eff, "z": z}
            entry["variants"][v] = row
        entry["budget_cpu_s"] = a.budget
        entry["wall_s"] = time.time() - t0
        results[name] = entry
        out_json.write_text(json.dumps(results, indent=1))
        write_md(results, out_dir / "mc_ww.md")
        for v in variants:
            t = entry["variants"][v]["tallies"]
            print(f"  {v:10s} " + "  ".join(
                f"{key}: FOM {t[key]['fom']:.3g} (x{t[key]['fom'] / max(entry['reference']['fom'][key], 1e-300):.2f}) z {t[key]['z']:+.2f}"
                for key in t), flush=True)
    return 0


def write_md(results, path):
    lines = ["# Weight-window figures of merit (generated by bench/bench_mc_ww.py)", "",
             "FOM = 1/(R^2 T), T = transport CPU seconds of the pooled production runs; "
             "'at budget' charges the window-making overhead (pilot or generator run) "
             "against a total CPU budget; z against the long analog reference. "
             "'x analog' divides by the analog FOM of the long reference run (the same "
             "method with many more histories, so a steadier estimate than the short "
             "analog variant, whose own FOM is listed too).", ""]
    for name, e in results.items():
        lines += [f"## {name}", "",
                  f"Reference: analog, {e['reference']['histories']} histories, "
                  f"{e['reference']['transport_cpu_s']:.0f} s transport CPU, FOM "
                  + ", ".join(f"{k} {v:.3g}" for k, v in e["reference"]["fom"].items())
                  + f"; budget {e['budget_cpu_s']:.0f} s.", "",
                  "| variant | tally | mean | rel. err. | FOM | x analog | FOM at budget | "
                  "x analog at budget | z | overhead CPU s | note |",
                  "|---|---|---|---|---|---|---|---|---|---|---|"]
        an = e["reference"]["fom"]
        for v, row in e["variants"].items():
            for key, t in row["tallies"].items():
                lines.append(
                    f"| {v} | {key} | {t['mean']:.4g} | {t['rel_err']:.3f} | {t['fom']:.3g} | "
                    f"{t['fom'] / an[key]:.2f} | {t['fom_at_budget']:.3g} | "
                    f"{t['fom_at_budget'] / an[key]:.2f} | {t['z']:+.2f} | "
                    f"{row['overhead_cpu_s']:.1f} | {row['note']} |")
        lines.append("")
    path.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    raise SystemExit(main())
