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
   histories) tallies, on that mesh, per energy group and per particle
   (neutrons, and photons when photon windows are asked for), the flux and
   the response-weighted flux (the dose coefficients of the quantity's
   geometry; the flux itself for ``Quantity.flux()``, and for the neutrons of
   a secondary-photon dose).
3. One spatial shape: psi_S(r) = 4 pi r^2 sum_g S_g(r), the response-weighted
   flux with the spreading taken out, where the pilot's relative error is
   below ``max_rel_err``. Deeper, psi_S is carried on from the deepest
   reliable bin along the point kernel with build-up, I(r) B(r): I from
   ``corvex_core.importance_at`` and B either from a ``BuildupFit`` (``fit``
   and ``fit_quantity``, evaluated at ``thickness_cm = r``) or, by default,
   from the pilot itself: ln B(r) = ln(psi_S(r) / I(r)) over the reliable
   bins of the deeper half, fitted by a weighted straight line in r and
   extrapolated (deep in a shield the flux falls with a constant relaxation
   length, so ln B is linear there).
4. Energy: each group's lower bound is psi_S(r) / s_g, s_g being the group's
   flux-weighted mean response (its mean dose coefficient). A particle's
   importance is taken as its own response over the response-weighted flux
   it has yet to cross (an adjoint in the spirit of CADIS, from forward
   quantities only): groups that carry the tally (fast neutrons, hard
   photons) are split, groups that hardly reach or count (thermal neutrons,
   which random-walk for hundreds of collisions; soft photons) get windows
   tens of times higher and are rouletted.
5. Scale: in the most responsive group a weight-1 particle sits at the centre
   of its window ([2/(1+u), 2u/(1+u)] for upper-bound ratio u) where psi_S is
   largest; floored at ``floor`` times that.

Without a pilot (``pilot_particles=0``) the plan needs a fit and has one
energy group: I(r) B(r) from the fit.

The pilot's CPU time is part of the cost of the plan (``WindowPlan.cpu_s``)
and belongs in any figure of merit.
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


def _groups(particle: str, source_particle: str, emax: float, groups,
            lines=()) -> list[float]:
    """Group edges up to the top of the particle's range: 1.1 E_max for the
    source particle, at least 20 MeV for neutrons and for the photons that
    neutrons make (capture lines reach 10 MeV whatever the neutron energy).
    An edge within 5 % of a source line is dropped, so that the line and the
    particles just below it share a group."""
    edges = list(groups if groups is not None else DEFAULT_GROUPS_EV[particle])
    top = 1.1 * emax
    if particle == "neutron" or source_particle == "neutron":
        top = max(top, 2e7)
    if particle == source_particle:
        edges = [x for x in edges if all(abs(x / e - 1.0) > 0.05 for e in lines if e > 0)]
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
    lines = [float(en)] if isinstance(en, (int, float)) else [x for x, _ in en]
    edges = {p: _groups(p, src.particle, emax, (groups or {}).get(p), lines) for p in particles}
    geometry = _dose_geometry(quantity)
    names = {}
    with quiet_ids():
        mesh = openmc.SphericalMesh(r_grid=r_grid)
        _pilot_tallies(sm, mesh, edges, particles, names, geometry, quantity)
        spec = spec_from_model(sm.model, lib, {n: 1.0 for n in sm.tally_names},
                               label="pilot", keep_files=("statepoint.h5",))
    run = _execute_with_arrays(spec, cache_dir, names, len(mids),
                               {p: len(edges[p]) - 1 for p in particles})
    plans = []
    for p in particles:
        flux, resp = run[p], run.get(("response", p))
        plans.append(_plan_from_pilot(flux, resp, p, r_grid, mids, imp, fit_b, edges[p], run,
                                      max_rel_err, upper_bound_ratio, floor, geometry))
    return plans


def _dose_geometry(quantity) -> str | None:
    """The dose geometry of a ``Quantity`` (None for the flux)."""
    import re

    m = re.match(r'Quantity\.(dose|secondary_photon_dose)\("(.*)"\)$', repr(quantity))
    return m.group(2) if m else None


def _responds(particle: str, quantity) -> bool:
    # the secondary-photon dose weighs photons by their dose; neutrons are
    # weighed by flux (their photon production is not a function of energy
    # that a tally filter can carry)
    kind = repr(quantity)
    if kind.startswith("Quantity.secondary_photon_dose"):
        return particle == "photon"
    return kind.startswith("Quantity.dose")


def _pilot_tallies(sm, mesh, edges, particles, names, geometry, quantity):
    import openmc

    for p in particles:
        base = [openmc.MeshFilter(mesh), openmc.EnergyFilter(edges[p]),
                openmc.ParticleFilter([p])]
        t = openmc.Tally(name=f"pilot-{p}")
        t.filters = base
        t.scores = ["flux"]
        t.estimator = "tracklength"
        sm.model.tallies.append(t)
        names[p] = t.name
        if geometry is not None and _responds(p, quantity):
            e, c = openmc.data.dose_coefficients(p, geometry)
            t = openmc.Tally(name=f"pilot-response-{p}")
            t.filters = base + [openmc.EnergyFunctionFilter(e, c, interpolation="log-log")]
            t.scores = ["flux"]
            t.estimator = "tracklength"
            sm.model.tallies.append(t)
            names[("response", p)] = t.name


def _plan_from_pilot(flux, resp, p, r_grid, mids, imp, fit_b, edges, run, max_rel_err,
                     upper_bound_ratio, floor, geometry) -> WindowPlan:
    """Windows from the pilot: one spatial shape, the response-weighted flux
    psi_S(r) = 4 pi r^2 sum_g S_g(r), and per group the factor 1/s_g, s_g
    being the group's flux-weighted mean response (its dose coefficient; 1
    for a flux). The lower bound of group g at r is proportional to
    psi_S(r) / s_g: a particle's importance to the tally is taken as its
    response over the response-weighted flux it still has to cross, so
    groups that contribute little (thermal neutrons, soft photons) get high
    windows and are rouletted, groups that carry the tally are split."""
    f_mean, f_sd = flux
    if resp is None:
        resp = flux
    r_mean, r_sd = resp
    r = np.asarray(r_grid)
    vols = 4.0 / 3.0 * math.pi * (r[1:] ** 3 - r[:-1] ** 3)
    total = r_mean.sum(axis=0)
    rel = np.where(total > 0, np.sqrt((r_sd ** 2).sum(axis=0)) /
                   np.where(total > 0, total, 1.0), np.inf)
    psi = total / vols * 4 * math.pi * mids ** 2
    ok = (rel < max_rel_err) & (psi > 0)
    # Beyond the pilot's reach: the point kernel with build-up, from a fit or
    # from ln B = ln(psi / I) continued as a straight line in r.
    if fit_b is not None:
        shape = np.log(imp * fit_b)
    else:
        a, b = _log_b_extrapolation(mids, np.where(ok, psi, 1.0), rel, imp, ok)
        shape = np.log(imp) + a + b * mids
    idx = np.flatnonzero(ok)
    if idx.size == 0:
        log_psi = shape.copy()
    else:
        log_psi = np.log(np.where(ok, psi, 1.0))
        inside = np.arange(idx[0], idx[-1] + 1)
        log_psi[inside] = np.interp(mids[inside], mids[idx], log_psi[idx])
        deep = np.arange(idx[-1] + 1, len(mids))
        log_psi[deep] = log_psi[idx[-1]] + shape[deep] - shape[idx[-1]]
        log_psi[:idx[0]] = log_psi[idx[0]]
    # group responses: flux-weighted means over the whole pilot
    fsum, rsum = f_mean.sum(axis=1), r_mean.sum(axis=1)
    s = np.where((fsum > 0) & (rsum > 0), rsum / np.where(fsum > 0, fsum, 1.0), np.nan)
    if np.all(np.isnan(s)):
        s = np.ones_like(fsum)
    known = np.flatnonzero(~np.isnan(s))
    s = np.where(np.isnan(s), np.interp(np.arange(len(s)), known, s[known]), s)
    rows = np.exp(log_psi)[None, :] / s[:, None]
    # the most responsive group sets the scale: there a weight-1 particle
    # sits mid-window where psi_S is largest
    top = int(np.argmax(s))
    centre = 2.0 / (1.0 + upper_bound_ratio)
    rows = centre * rows / rows[top].max()
    rows = np.maximum(np.where(np.isfinite(rows), rows, 0.0), floor * centre)
    return WindowPlan(r_grid=list(r_grid), energy_bounds=list(edges), lower_bounds=rows.tolist(),
                      particle=p, method="pilot response-weighted flux + point kernel x "
                      "build-up beyond", cpu_s=run["cpu_s"],
                      details={"reliable_bins": int(ok.sum()),
                               "pilot_histories": run["histories"],
                               "group_response": s.tolist()})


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
    for key, name in names.items():
        p = key[1] if isinstance(key, tuple) else key
        m, s = arrays[name]
        # filter order: mesh (r), energy, particle (, response) -> (nr, nE), transposed
        out[key] = (m.reshape(n_r, n_e[p]).T, s.reshape(n_r, n_e[p]).T)
    return out
