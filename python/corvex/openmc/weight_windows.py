"""Weight windows for OpenMC: the core's plan in one call, and a corrected plan.

``to_openmc(plan)`` turns a ``corvex_core.WeightWindowPlan`` (or a
``WindowPlan`` of this module) into ``(openmc.SphericalMesh,
openmc.WeightWindows)``: the plan's bounds are rows per energy bin, OpenMC's
are (nr, 1, 1, nE) on the radial mesh.

Why a corrected plan
--------------------
The core plans windows from the point kernel's importance I(r): the quantity
at the outer surface of the shield cut at r, without build-up, with the
1/(4 pi r^2) spreading taken out. Its windows therefore follow the uncollided
(for neutrons: removal-attenuated) flux. The real flux falls much more slowly
(the build-up factor grows with depth), so the windows sit far below the
weights the particles actually carry at depth and particles are split far too
often; and with one energy group thermal neutrons, which random-walk for
hundreds of collisions and hardly reach the outer surface, are split like
fast ones.

``corrected_plan`` follows the real flux instead:

1. Radial bins: the core's grid (``build_radial_grid``) merged with a uniform
   grid of at most ``max_bin_cm``.
2. A short analog pilot run (the function performs it; ``pilot_particles``
   histories) tallies psi_g(r) = 4 pi r^2 phi_g(r) on that mesh, per energy
   group and per particle (neutrons, and photons when photon windows are
   asked for).
3. Where a bin's relative error is below ``max_rel_err`` the pilot is used.
   Deeper, psi_g is carried on from the deepest reliable bin along the point
   kernel with build-up, I(r) B(r): I from ``corvex_core.importance_at`` and
   B either from a ``BuildupFit`` (``fit`` and ``fit_quantity``, evaluated at
   ``thickness_cm = r``) or, by default, from the pilot itself: ln B(r) =
   ln(psi(r) / I(r)) over the reliable bins of the deeper half, fitted by a
   weighted straight line in r and extrapolated (deep in a shield the flux
   falls with a constant relaxation length, so ln B is linear there).
4. Windows: per particle and energy group, lower bound proportional to
   psi_g(r), scaled so that a source particle of weight 1 sits at the centre
   of its window ([2/(1+u), 2u/(1+u)] for upper-bound ratio u) in the group
   and bin where psi_g is largest; floored at ``floor`` times that.

Without a pilot (``pilot_particles=0``) the plan needs a fit and has one
energy group: I(r) B(r) from the fit.

The lower bounds are those of a flux-following (MAGIC-like) window: the
population of each group stays roughly constant with depth. The pilot's CPU
time is part of the cost of the plan (``WindowPlan.cpu_s``) and belongs in
any figure of merit.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Sequence

import numpy as np

import corvex_core as cx

from .model import core_source, quiet_ids, shield_model
from .run import execute, read_tallies, spec_from_model

__all__ = ["WindowPlan", "to_openmc", "corrected_plan", "DEFAULT_GROUPS_EV"]

# Energy-group edges (eV) of the corrected plan: thermal, epithermal,
# intermediate, fast and the source region for neutrons; three photon groups.
DEFAULT_GROUPS_EV = {
    "neutron": [1e-5, 0.625, 1e3, 1e5, 1e6],
    "photon": [1e3, 1e5, 1e6],
}


@dataclass
class WindowPlan:
    """Weight windows for one particle: radial edges (cm) from 0, energy edges
    (eV), lower bounds as nE rows of nr values."""

    r_grid: list[float]
    energy_bounds: list[float]
    lower_bounds: list[list[float]]
    particle: str = "neutron"
    method: str = ""
    cpu_s: float = 0.0
    details: dict = field(default_factory=dict)

    def __repr__(self):
        return (f"WindowPlan(particle={self.particle!r}, n_r_bins={len(self.r_grid) - 1}, "
                f"n_e_bins={len(self.energy_bounds) - 1}, method={self.method!r})")


def to_openmc(plan, particle: str | None = None, upper_bound_ratio: float = 5.0,
              mesh=None, **kwargs):
    """``(openmc.SphericalMesh, openmc.WeightWindows)`` for a plan.

    ``plan`` is a ``corvex_core.WeightWindowPlan`` or a ``WindowPlan``;
    ``particle`` defaults to the plan's own (``WindowPlan.particle``) and
    otherwise to "neutron". A ``mesh`` may be passed to share one mesh
    between the windows of several particles (its radial edges must equal
    the plan's). Further keywords go to ``openmc.WeightWindows`` (for
    example ``max_split``, ``survival_ratio``)."""
    import openmc

    if particle is None:
        particle = getattr(plan, "particle", "neutron")
    r = [float(x) for x in plan.r_grid]
    e = [float(x) for x in plan.energy_bounds]
    rows = np.asarray(plan.lower_bounds, dtype=float)
    n_e, n_r = len(e) - 1, len(r) - 1
    if rows.shape != (n_e, n_r):
        raise ValueError(f"lower bounds have shape {rows.shape}, expected ({n_e}, {n_r})")
    if mesh is None:
        mesh = openmc.SphericalMesh(r_grid=r)
    elif not np.allclose(mesh.r_grid, r):
        raise ValueError("the mesh's radial edges differ from the plan's")
    lower = rows.T.reshape(n_r, 1, 1, n_e)
    ww = openmc.WeightWindows(mesh, lower_ww_bounds=lower, upper_bound_ratio=upper_bound_ratio,
                              energy_bounds=e, particle_type=particle, **kwargs)
    return mesh, ww


def _grid(layers, source, quantity, max_bin_cm: float, log_ratio_per_bin: float,
          min_bin_width_cm: float) -> list[float]:
    base = cx.build_radial_grid(layers, source, quantity, log_ratio_per_bin, min_bin_width_cm)
    outer = sum(l.thickness for l in layers)
    n = max(1, int(math.ceil(outer / max_bin_cm)))
    uni = np.linspace(0.0, outer, n + 1)
    edges = np.unique(np.concatenate([np.asarray(base, float), uni]))
    keep = [edges[0]]
    for x in edges[1:]:
        if x - keep[-1] >= min_bin_width_cm or x == edges[-1]:
            keep.append(x)
    if len(keep) > 2 and keep[-1] - keep[-2] < min_bin_width_cm:
        del keep[-2]
    return [float(x) for x in keep]


def _groups(particle: str, source_particle: str, emax: float, groups) -> list[float]:
    """Group edges up to the top of the particle's range: 1.1 E_max for the
    source particle, at least 20 MeV for neutrons and for the photons that
    neutrons make (capture lines reach 10 MeV whatever the neutron energy)."""
    edges = list(groups if groups is not None else DEFAULT_GROUPS_EV[particle])
    top = 1.1 * emax
    if particle == "neutron" or source_particle == "neutron":
        top = max(top, 2e7)
    edges = [x for x in edges if x < top]
    return edges + [top]


def _importance_curve(layers, source, quantity, mids) -> np.ndarray:
    return np.array([max(cx.importance_at(layers, source, quantity, float(m)), 1e-300)
                     for m in mids])


def _log_b_extrapolation(mids, psi, rel, importance, ok) -> tuple[float, float]:
    """Weighted straight line ln B(r) = a + b r over the reliable bins of the
    deeper half of the reliable range."""
    idx = np.flatnonzero(ok)
    if idx.size == 0:
        return 0.0, 0.0
    deep = idx[mids[idx] >= 0.5 * mids[idx[-1]]]
    if deep.size < 2:
        deep = idx[-2:] if idx.size >= 2 else idx
    x = mids[deep]
    y = np.log(psi[deep] / importance[deep])
    w = 1.0 / np.maximum(rel[deep], 1e-3) ** 2
    if deep.size < 2 or np.ptp(x) == 0:
        return float(y[-1]), 0.0
    b, a = np.polyfit(x, y, 1, w=np.sqrt(w))
    return float(a), float(b)


def corrected_plan(layers: Sequence, source, quantity, target_particle: str = "neutron", *,
                   photons: bool = False, fit=None, fit_quantity: str | None = None,
                   pilot_particles: int = 20000, pilot_batches: int = 10,
                   groups: dict | None = None, library=None, cache_dir=None,
                   max_rel_err: float = 0.3, max_bin_cm: float = 5.0,
                   log_ratio_per_bin: float = 1.0, min_bin_width_cm: float = 0.5,
                   upper_bound_ratio: float = 5.0, floor: float = 1e-12,
                   seed: int = 7) -> list[WindowPlan]:
    """Weight-window plans whose importance includes build-up.

    Returns one ``WindowPlan`` for ``target_particle`` and, with
    ``photons=True`` (coupled neutron-photon problems), a second one for
    photons. ``library`` is a ``Library`` or a ``cross_sections.xml`` path
    (needed for the pilot). See the module docstring for the method.
    """
    src, _ = core_source(source)
    particles = [target_particle] + (["photon"] if photons and target_particle != "photon"
                                     else [])
    layers = list(layers)
    r_grid = _grid(layers, src, quantity, max_bin_cm, log_ratio_per_bin, min_bin_width_cm)
    r = np.asarray(r_grid)
    mids = 0.5 * (r[1:] + r[:-1])
    vols = 4.0 / 3.0 * math.pi * (r[1:] ** 3 - r[:-1] ** 3)
    en = src.energy
    emax = float(en) if isinstance(en, (int, float)) else max(x for x, _ in en)
    imp = _importance_curve(layers, src, quantity, mids)
    fit_b = None
    if fit is not None:
        key = fit_quantity
        fit_b = np.array([max(fit.interpolate(key, warn=False, thickness_cm=float(m)).value,
                              1e-300) for m in mids])

    if pilot_particles <= 0:
        if fit_b is None:
            raise ValueError("a corrected plan needs a pilot run or a BuildupFit")
        psi = imp * fit_b
        plans = []
        for p in particles:
            e = _groups(p, src.particle, emax, [DEFAULT_GROUPS_EV[p][0]])
            plans.append(_plan_from_psi(r_grid, e, psi[None, :], p, upper_bound_ratio, floor,
                                        "point kernel x fitted build-up", 0.0))
        return plans

    import openmc

    lib = getattr(library, "cross_sections", library)
    if lib is None:
        raise ValueError("the pilot run needs a library (Library or cross_sections.xml)")
    sm = shield_model(layers, src, particles=tuple(particles), geometries=(),
                      batches=pilot_batches,
                      particles_per_batch=max(1, pilot_particles // pilot_batches), seed=seed,
                      photon_transport=src.particle == "photon" or "photon" in particles)
    edges = {p: _groups(p, src.particle, emax, (groups or {}).get(p)) for p in particles}
    names = {}
    with quiet_ids():
        mesh = openmc.SphericalMesh(r_grid=r_grid)
        _pilot_tallies(sm, mesh, edges, particles, names)
        spec = spec_from_model(sm.model, lib, {n: 1.0 for n in sm.tally_names},
                               label="pilot", keep_files=("statepoint.h5",))
    run = _execute_with_arrays(spec, cache_dir, names, len(mids),
                               {p: len(edges[p]) - 1 for p in particles})
    plans = []
    for p in particles:
        mean, sd = run[p]                      # (nE, nr) track length per bin
        plans.append(_plan_from_pilot(mean, sd, p, r_grid, mids, vols, imp, fit_b, edges[p],
                                      run, max_rel_err, upper_bound_ratio, floor))
    return plans


def _pilot_tallies(sm, mesh, edges, particles, names):
    import openmc

    for p in particles:
        t = openmc.Tally(name=f"pilot-{p}")
        t.filters = [openmc.MeshFilter(mesh), openmc.EnergyFilter(edges[p]),
                     openmc.ParticleFilter([p])]
        t.scores = ["flux"]
        t.estimator = "tracklength"
        sm.model.tallies.append(t)
        names[p] = t.name


def _plan_from_pilot(mean, sd, p, r_grid, mids, vols, imp, fit_b, edges, run, max_rel_err,
                     upper_bound_ratio, floor) -> WindowPlan:
    phi = mean / vols[None, :]
    rel = np.where(mean > 0, sd / np.where(mean > 0, mean, 1), np.inf)
    psi_all = np.empty_like(phi)
    total_phi = phi.sum(axis=0)
    total = mean.sum(axis=0)
    total_rel = np.where(total > 0, np.sqrt((sd ** 2).sum(axis=0)) /
                         np.where(total > 0, total, 1.0), np.inf)
    # Deep-region shape: point kernel x build-up, anchored at the deepest
    # reliable bin of each group.
    psi_tot = total_phi * 4 * math.pi * mids ** 2
    ok_tot = (total_rel < max_rel_err) & (psi_tot > 0)
    if fit_b is not None:
        shape = np.log(imp * fit_b)
    else:
        a, b = _log_b_extrapolation(mids, np.where(ok_tot, psi_tot, 1.0), total_rel, imp,
                                    ok_tot)
        shape = np.log(imp) + a + b * mids
    for g in range(phi.shape[0]):
        psi = phi[g] * 4 * math.pi * mids ** 2
        ok = (rel[g] < max_rel_err) & (psi > 0)
        out = np.log(np.where(ok, psi, 1.0))
        idx = np.flatnonzero(ok)
        if idx.size == 0:
            # a group the pilot never reached: follow the total's shape
            j = int(np.flatnonzero(ok_tot)[-1]) if ok_tot.any() else 0
            base = math.log(max(psi_tot[j], 1e-300))
            out = base + shape - shape[j]
        else:
            # holes inside the reliable range: log-linear between neighbours
            inside = np.arange(idx[0], idx[-1] + 1)
            out[inside] = np.interp(mids[inside], mids[idx], out[idx])
            last = idx[-1]
            deep = np.arange(last + 1, len(mids))
            out[deep] = out[last] + shape[deep] - shape[last]
            first = idx[0]
            out[:first] = out[first]
        psi_all[g] = np.exp(out)
    return _plan_from_psi(r_grid, edges, psi_all, p, upper_bound_ratio, floor,
                          "pilot flux + point kernel x build-up beyond",
                          run["cpu_s"], details={"reliable_bins": int(ok_tot.sum()),
                                                 "pilot_histories": run["histories"]})


def _plan_from_psi(r_grid, energy_bounds, psi, particle, u, floor, method, cpu_s,
                   details=None) -> WindowPlan:
    psi = np.asarray(psi, float)
    rows = []
    centre = 2.0 / (1.0 + u)       # lower bound that puts weight 1 mid-window
    for g in range(psi.shape[0]):
        row = np.where(np.isfinite(psi[g]) & (psi[g] > 0), psi[g], 0.0)
        top = row.max()
        row = row / top if top > 0 else np.ones_like(row)
        row = np.maximum(row, floor)
        rows.append((centre * row).tolist())
    return WindowPlan(r_grid=list(r_grid), energy_bounds=list(energy_bounds),
                      lower_bounds=rows, particle=particle, method=method, cpu_s=cpu_s,
                      details=details or {})


def _execute_with_arrays(spec, cache_dir, names, n_r, n_e):
    """Run the pilot and return per-particle (mean, std dev) arrays (nE, nr)."""
    import os
    import tempfile

    res = execute(spec, cache_dir=cache_dir)
    out = {"cpu_s": res.cpu_s, "histories": res.histories}
    data = res.files.get("statepoint.h5")
    if data is None:
        raise RuntimeError("the pilot run kept no statepoint")
    with tempfile.NamedTemporaryFile(suffix=".h5", delete=False) as fh:
        fh.write(data)
        path = fh.name
    try:
        arrays, _ = read_tallies(path, names.values())
    finally:
        os.unlink(path)
    for p, name in names.items():
        m, s = arrays[name]
        # filter order: mesh (r), energy, particle -> (nr, nE), transposed
        out[p] = (m.reshape(n_r, n_e[p]).T, s.reshape(n_r, n_e[p]).T)
    return out
