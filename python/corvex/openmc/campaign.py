"""Build-up campaigns: OpenMC runs over materials, energies and thicknesses,
written as ``BuildupResult`` records ready for ``BuildupFit``.

For every (material, source energy, thickness) the campaign builds the shield
model of :mod:`corvex.openmc.model`, runs it, computes the matching point
kernel with ``corvex_core`` and writes one record:

* ``mc`` / ``mc_std_dev``: the Monte Carlo outer-surface values, per source
  particle (times the source strength when the source carries one);
* ``pk``: the point-kernel value of the same quantity (uncollided flux and
  dose, no build-up);
* ``buildup``: ``mc / pk``;
* ``optical_thickness``: the point kernel's tau at the source energy.

Keys follow the quantity-key grammar: ``flux-{p}`` and ``dose-{g}-{p}`` for
the source particle; for neutron sources also ``dose-{g}-coupled-photon``
(the photons made by neutrons) and the synthesised ``dose-{g}-total``, both
referred to the neutron point kernel as ``synthesize_dose_totals`` does. Two
keys outside the grammar ride along and are never fitted (they have no
``buildup`` entry): ``uncollided-flux-{p}`` (the Monte Carlo uncollided
tally beside the point kernel's uncollided flux) and, for neutron sources,
``pk["dose-{g}-coupled-photon-kernel"]``, the point kernel's own coupled
secondary-photon dose.

The neutron point kernel attenuates with the removal cross section, not the
total one: its "uncollided" flux is a removal-theory estimate that sits well
above a true uncollided tally (2.6 to 256 times in concrete and water at 14.1
MeV), so neutron build-up factors here are relative to that kernel.

Runs are independent. They execute in a local pool (one OpenMC process per
run, one thread each; ``workers`` defaults to the number of cores) or, when
``scheduler`` names a Dask scheduler address, on that cluster through
``dask.distributed`` with the same function. Every run is cached by its
model, so a stopped campaign resumes where it was.
"""

from __future__ import annotations

import json
import math
import os
import sys
from concurrent.futures import ThreadPoolExecutor, as_completed
from dataclasses import dataclass, field
from pathlib import Path
from typing import Iterable, Mapping, Sequence

import corvex_core as cx

from .library import Library, build_library, default_library_dir
from .model import core_source, quiet_ids, shield_model
from .run import RunResult, execute, spec_from_model

__all__ = ["CampaignCase", "Campaign", "run_buildup_campaign", "run_specs",
           "point_kernel_values"]

THICKNESS_AXIS = "thickness_cm"


@dataclass
class CampaignCase:
    material: str
    particle: str
    energy_ev: float
    thickness_cm: float
    record: object = None          # corvex_core.BuildupResult
    cpu_s: float = 0.0
    histories: int = 0

    @property
    def point(self) -> dict:
        return {THICKNESS_AXIS: self.thickness_cm}


def point_kernel_values(layers, source, particle: str, geometries: Sequence[str],
                        coupled: bool) -> tuple[dict, float]:
    """Point-kernel values (no build-up) keyed like the Monte Carlo tallies,
    and the optical thickness."""
    pk = {}
    flux = cx.calculate_flux(layers, source)
    pk[f"flux-{particle}"] = flux.flux
    pk[f"uncollided-flux-{particle}"] = flux.flux
    for g in geometries:
        pk[f"dose-{g}-{particle}"] = cx.calculate_dose(layers, source, g).dose
        if coupled:
            sg = cx.calculate_secondary_photon_dose(layers, source, g)
            pk[f"dose-{g}-coupled-photon-kernel"] = sg.secondary_photon_dose
    return pk, flux.optical_thickness


def record_from_run(run: RunResult, layers, source, strength: float,
                    geometries: Sequence[str], coupled: bool):
    """A ``BuildupResult`` from one run and its point kernel."""
    particle = source.particle
    pk, tau = point_kernel_values(layers, source, particle, geometries, coupled)
    mc, sd, bu = {}, {}, {}
    for key in [f"flux-{particle}", f"uncollided-flux-{particle}"] + \
            [f"dose-{g}-{particle}" for g in geometries]:
        mc[key], sd[key] = run.values[key]
        if not key.startswith("uncollided"):
            bu[key] = mc[key] / pk[key] if pk[key] > 0 else float("nan")
    if coupled:
        for g in geometries:
            m, s = run.values[f"dose-{g}-photon"]
            mc[f"dose-{g}-coupled-photon"], sd[f"dose-{g}-coupled-photon"] = m, s
    r = cx.BuildupResult()
    r.mc, r.mc_std_dev, r.pk, r.buildup = mc, sd, pk, bu
    r.optical_thickness = tau
    if coupled:
        r.synthesize_dose_totals()
    if strength != 1.0:
        r = r.scale(strength)
    return r


class _Progress:
    def __init__(self, total: int, enabled: bool, label: str = "runs"):
        self.total, self.done, self.enabled, self.label = total, 0, enabled, label
        self._bar = None
        if enabled:
            try:
                from tqdm import tqdm
                self._bar = tqdm(total=total, desc=label, unit="run")
            except ImportError:
                self._draw()

    def _draw(self):
        width = 30
        k = int(width * self.done / max(self.total, 1))
        sys.stderr.write(f"\r{self.label} [{'#' * k}{'.' * (width - k)}] "
                         f"{self.done}/{self.total}")
        if self.done == self.total:
            sys.stderr.write("\n")
        sys.stderr.flush()

    def step(self):
        self.done += 1
        if self._bar is not None:
            self._bar.update(1)
            if self.done == self.total:
                self._bar.close()
        elif self.enabled:
            self._draw()


def run_specs(specs: Sequence, *, cache_dir=None, workers: int | None = None,
              scheduler: str | None = None, progress: bool = True) -> list[RunResult]:
    """Execute independent runs, in order of the input, locally or on Dask.

    Locally, ``workers`` runs proceed at once (default: the number of cores),
    each an OpenMC process with one thread. With ``scheduler`` (a Dask
    scheduler address such as ``tcp://host:8786``) the same ``execute`` is
    mapped over the cluster's workers; every worker needs OpenMC, the library
    at the same path and a shared ``cache_dir`` for results to be reused.
    """
    bar = _Progress(len(specs), progress and len(specs) > 0)
    results: list = [None] * len(specs)
    if scheduler is not None:
        from dask.distributed import Client, as_completed as dask_completed

        with Client(scheduler) as client:
            futs = client.map(execute, specs, cache_dir=cache_dir, pure=False,
                              key=[f"corvex-run-{s.key}" for s in specs])
            index = {f.key: i for i, f in enumerate(futs)}
            for fut in dask_completed(futs):
                results[index[fut.key]] = fut.result()
                bar.step()
        return results
    workers = workers or os.cpu_count() or 1
    with ThreadPoolExecutor(max_workers=workers) as pool:
        futs = {pool.submit(execute, s, cache_dir): i for i, s in enumerate(specs)}
        for fut in as_completed(futs):
            results[futs[fut]] = fut.result()
            bar.step()
    return results


@dataclass
class Campaign:
    """The records of a campaign, grouped by material and source energy."""

    cases: list[CampaignCase] = field(default_factory=list)

    def select(self, material: str, energy_ev: float | None = None) -> list[CampaignCase]:
        out = [c for c in self.cases if c.material == material and
               (energy_ev is None or math.isclose(c.energy_ev, energy_ev, rel_tol=1e-9))]
        return sorted(out, key=lambda c: (c.energy_ev, c.thickness_cm))

    def points_and_results(self, material: str, energy_ev: float | None = None):
        cases = self.select(material, energy_ev)
        if energy_ev is None and len({c.energy_ev for c in cases}) > 1:
            raise ValueError(f"{material}: several source energies; choose one")
        return [c.point for c in cases], [c.record for c in cases]

    def fit(self, material: str, energy_ev: float | None = None):
        """``BuildupFit`` over thickness for one material and source energy."""
        points, results = self.points_and_results(material, energy_ev)
        return cx.BuildupFit(points, results)

    def save(self, path) -> Path:
        """Write every record with its material, energy and axis value as JSON."""
        path = Path(path)
        rows = [{"material": c.material, "particle": c.particle, "energy_ev": c.energy_ev,
                 "point": c.point, "cpu_s": c.cpu_s, "histories": c.histories,
                 "record": c.record.to_dict()} for c in self.cases]
        path.write_text(json.dumps(rows, indent=2))
        return path

    @classmethod
    def load(cls, path) -> "Campaign":
        rows = json.loads(Path(path).read_text())
        return cls([CampaignCase(r["material"], r["particle"], r["energy_ev"],
                                 r["point"][THICKNESS_AXIS],
                                 cx.BuildupResult.from_dict(r["record"]), r.get("cpu_s", 0.0),
                                 r.get("histories", 0)) for r in rows])

    def save_records(self, path, material: str, energy_ev: float | None = None) -> Path:
        """The records of one material and energy in ``BuildupResult.save`` form."""
        _, results = self.points_and_results(material, energy_ev)
        cx.BuildupResult.save(results, str(path))
        return Path(path)


def _sources(particle: str, energies: Iterable) -> list[tuple[float, object, float]]:
    out = []
    for e in energies:
        if isinstance(e, (int, float)):
            out.append((float(e), cx.Source(particle, float(e)), 1.0))
        else:
            src, strength = core_source(e)
            if src.particle != particle:
                raise ValueError(f"source particle {src.particle} is not {particle}")
            en = src.energy
            emax = float(en) if isinstance(en, (int, float)) else max(x for x, _ in en)
            out.append((emax, src, strength))
    return out


def run_buildup_campaign(materials: Mapping[str, object], particle: str,
                         energies_ev: Iterable,
                         thicknesses_cm: Iterable[float] | Mapping[str, Iterable[float]], *,
                         geometries: Sequence[str] = ("AP",), batches: int = 10,
                         particles_per_batch: int = 10000, seed: int = 1,
                         library: Library | str | os.PathLike | None = None,
                         data_dir=None, cache_dir=None, workers: int | None = None,
                         scheduler: str | None = None, progress: bool = True,
                         weight_windows: str | None = None,
                         min_ww_thickness_cm: float = 0.0,
                         pilot_particles: int = 20000) -> Campaign:
    """Run OpenMC for every material, source energy and thickness and return
    the build-up records.

    ``materials`` maps a name to a ``corvex_core.Material``; ``particle`` is
    "photon" or "neutron"; ``energies_ev`` holds energies (one monoenergetic
    source each) or source objects (a ``corvex_core.Source`` or anything with
    ``to_core()`` and ``strength``). Each case is one sphere of the material
    with the given thickness (``thicknesses_cm`` is one list for all
    materials or a mapping material name -> list). The library is built (or completed) first for
    the nuclides the materials need, unless a ready ``Library`` is passed.
    Neutron sources are run with photon transport on, so their records also
    hold the coupled secondary-photon dose.

    ``weight_windows="corrected"`` runs every case at least
    ``min_ww_thickness_cm`` thick with the corrected weight windows of
    :func:`corvex.openmc.weight_windows.corrected_plan` (a pilot of
    ``pilot_particles`` histories each, for the dose of the first geometry;
    photon windows too for neutron sources). The pilot's CPU is added to the
    case's ``cpu_s``.
    """
    if particle not in ("neutron", "photon"):
        raise ValueError(f"particle must be 'neutron' or 'photon', got {particle!r}")
    geometries = tuple(geometries)
    if isinstance(library, Library):
        lib = library
    else:
        lib = build_library(materials=materials.values(),
                            library_dir=library if library is not None else default_library_dir(),
                            data_dir=data_dir, log=print if progress else None)
    coupled = particle == "neutron"
    cases, specs, meta = [], [], []
    for name, mat in materials.items():
        ts = thicknesses_cm[name] if isinstance(thicknesses_cm, Mapping) else thicknesses_cm
        for e_key, src, strength in _sources(particle, energies_ev):
            for t in sorted(float(x) for x in ts):
                layers = [cx.Layer(t, mat)]
                wws, pilot_cpu = None, 0.0
                if weight_windows == "corrected" and t >= min_ww_thickness_cm:
                    wws, pilot_cpu = _corrected_windows(layers, src, geometries[0], coupled,
                                                        lib, cache_dir, pilot_particles)
                elif weight_windows not in (None, "corrected"):
                    raise ValueError(f"unknown weight_windows {weight_windows!r}")
                with quiet_ids():
                    sm = shield_model(layers, src, geometries=geometries, batches=batches,
                                      particles_per_batch=particles_per_batch, seed=seed)
                    if wws:
                        sm.model.settings.weight_windows = wws
                        sm.model.settings.weight_windows_on = True
                    spec = spec_from_model(sm.model, lib.cross_sections, {},
                                           label=f"{name} {e_key:g} eV {t:g} cm")
                spec.tallies = {n: 1.0 / sm.skin_volume_cm3 *
                                (1e-12 if n.startswith("dose") else 1.0) for n in sm.tally_names}
                specs.append(spec)
                cases.append(CampaignCase(name, particle, e_key, t, cpu_s=pilot_cpu))
                meta.append((layers, src, strength))
    runs = run_specs(specs, cache_dir=cache_dir, workers=workers, scheduler=scheduler,
                     progress=progress)
    for case, run, (layers, src, strength) in zip(cases, runs, meta):
        case.record = record_from_run(run, layers, src, strength, geometries, coupled)
        case.cpu_s += run.cpu_s
        case.histories = run.histories
    return Campaign(cases)


def _corrected_windows(layers, src, geometry, coupled, lib, cache_dir, pilot_particles):
    from .weight_windows import corrected_plan, to_openmc

    plans = corrected_plan(layers, src, cx.Quantity.dose(geometry), src.particle,
                           photons=coupled, pilot_particles=pilot_particles, library=lib,
                           cache_dir=cache_dir)
    with quiet_ids():
        mesh, first = to_openmc(plans[0])
        wws = [first] + [to_openmc(p, mesh=mesh)[1] for p in plans[1:]]
    return wws, plans[0].cpu_s
