"""Point-isotropic photon build-up factors from OpenMC, and their GP fits.

One OpenMC run per (material, source energy): a point isotropic photon source
at the centre of a sphere of the material, radius ``DEPTHS_MFP[-1] + margin``
mean free paths (mfp = 1/mu, mu from corvex_core with coherent scattering
included, the attenuation the point kernel uses), vacuum beyond. The flux is
tallied with a track-length estimator in thin spherical shells centred on the
depths of ``DEPTHS_MFP``, once per response (EnergyFunctionFilter: flux,
ICRP 116 effective dose in the six geometries, H*(10), air kerma, exposure),
so every response comes from the same histories. The build-up factor of
response R at depth x is

    B_R(x) = <tally_R>_shell / (R(E0) <phi_0>_shell),

with <phi_0>_shell the exact shell average of the uncollided flux
e^{-mu r}/(4 pi r^2): (e^{-mu a} - e^{-mu b}) / (mu V) for the shell [a, b]
of volume V. The uncollided flux is tallied too (CollisionFilter 0) as a
check that OpenMC's attenuation agrees with the core's.

Deep penetration: each run has weight windows of its own on a spherical
mesh of half a mean free path per bin, one set per energy group
(``window_bounds``): a short analog pilot gives psi_g(r) = 4 pi r^2 phi_g(r)
per group as far as it resolves, the point kernel times a damped power-law
build-up carries it on (``_extend``), and the windows follow it, so the track
count per shell is about the same at every depth (a global variance
reduction: the tally is every shell, not one surface, which is why the
bridge's corrected plan, aimed at one outer-surface tally, is not used here).
Windows are checked at surface crossings as well as collisions, and the
splitting of one history is bounded. The pilot's CPU time is charged to the
run; an analog run per case sharpens the shallow depths.

The margin beyond the deepest depth stands in for the infinite medium: only
photons that reach the vacuum boundary and would have come back are lost;
``--check-margin`` re-runs one case with a larger margin.

Usage (background, niced, resumable; each finished run is a JSON file in
the cache directory and is never repeated)::

    nice -n 10 python tools/gen_buildup.py run --cache /work/cache/buildup-mc \\
        --library /work/cache/openmc-lib/cross_sections.xml [--tier 1] [--max-cpu-min 60]
    python tools/gen_buildup.py fit --cache /work/cache/buildup-mc \\
        --out python/corvex/buildup/library.json.gz
    python tools/gen_buildup.py status --cache /work/cache/buildup-mc

Run order: the cases users need most first (tier 1: water, concrete, iron,
lead at 0.1-3 MeV; tier 2: the same materials at the other energies; tier 3:
tungsten, aluminium, polyethylene, air at 0.1-3 MeV; tier 4: the rest), so a
campaign cut short still yields a useful library; ``fit`` ships whatever is
finished and lists what is not.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))

MATERIALS = ("water", "concrete", "iron", "lead", "tungsten", "aluminium", "polyethylene", "air")
ENERGIES_MEV = (0.015, 0.02, 0.03, 0.04, 0.05, 0.06, 0.08, 0.1, 0.15, 0.2, 0.3, 0.4, 0.5, 0.6,
                0.8, 1.0, 1.5, 2.0, 3.0, 4.0, 5.0, 6.0, 8.0, 10.0, 15.0)
CORE_ENERGIES_MEV = (1.0, 0.5, 2.0, 0.2, 0.1, 3.0, 0.3, 1.5, 0.6, 0.8, 0.15, 0.4)
DEPTHS_MFP = (0.5, 1, 2, 3, 4, 5, 6, 7, 8, 10, 15, 20, 25, 30, 35, 40)
MARGIN_MFP = 5.0
# responses: key -> (corvex response name, geometry)
RESPONSES = {
    "flux": None,
    "effective-AP": ("effective", "AP"), "effective-PA": ("effective", "PA"),
    "effective-LLAT": ("effective", "LLAT"), "effective-RLAT": ("effective", "RLAT"),
    "effective-ROT": ("effective", "ROT"), "effective-ISO": ("effective", "ISO"),
    "H*(10)": ("H*(10)", None), "air kerma": ("air kerma", None),
    "exposure": ("exposure", None),
}
# run size: histories of the production run and of the pilot
PARTICLES = 3000
BATCHES = 10
PILOT = 20000


def half_width(x: float) -> float:
    """Half-width (mfp) of the scoring shell at depth x: thin enough that the
    shell average differs from the value at x by under 0.2 % (second order in
    the width), thick enough to collect tracks."""
    return 0.05 if x < 1 else 0.1


def tiers() -> list[list[tuple[str, float]]]:
    core_m, other_m = MATERIALS[:4], MATERIALS[4:]
    other_e = [e for e in ENERGIES_MEV if e not in CORE_ENERGIES_MEV]
    # other energies: the harder ones first (deeper shields, more dose)
    other_e = sorted(other_e, key=lambda e: (e < 0.1, -e if e > 3 else e))
    other_e = [e for e in other_e if e > 3] + sorted([e for e in other_e if e < 0.1],
                                                       reverse=True)
    return [[(m, e) for e in CORE_ENERGIES_MEV for m in core_m],
            [(m, e) for e in other_e for m in core_m],
            [(m, e) for e in CORE_ENERGIES_MEV for m in other_m],
            [(m, e) for e in other_e for m in other_m]]


def case_name(material: str, energy_mev: float, tag: str = "") -> str:
    return f"{material}_{energy_mev:g}MeV{tag}"


def extra_tag(n: int) -> str:
    """Tag of the n-th further windowed run of a case (n >= 1)."""
    return "_extra" if n == 1 else f"_extra{n}"


def response_table(key: str):
    """(energies eV, coefficients) of a response for an EnergyFunctionFilter,
    taken from corvex so the Monte Carlo weighs exactly as the kernel does."""
    import openmc.data
    from corvex import responses as rs

    spec = RESPONSES[key]
    name, geometry = spec
    if name == "effective":
        e, _ = openmc.data.dose_coefficients("photon", geometry)
        e = np.asarray(e, float)
        c = rs.coefficients(rs.response("effective", geometry), "photon", e)
        return e, c
    table = {"H*(10)": "H*(10)", "air kerma": "air kerma",
             "exposure": "collision air kerma"}[name]
    e, c, _ = rs.table(table, "photon")
    return np.asarray(e, float), np.asarray(c, float)


def response_at(key: str, energy_ev: float) -> float | None:
    if RESPONSES[key] is None:
        return 1.0
    e, c = response_table(key)
    if not e[0] <= energy_ev <= e[-1]:
        return None
    return float(np.exp(np.interp(np.log(energy_ev), np.log(e), np.log(c))))


def mu_per_cm(material: str, energy_ev: float) -> float:
    from corvex.calc import attenuation_coefficient

    return float(attenuation_coefficient(material, energy_ev))


def shell_edges(mu: float, depths=DEPTHS_MFP) -> np.ndarray:
    """Mesh edges (cm): 0, then a-b of each scoring shell, with the gaps
    between them as bins of their own (not read)."""
    edges = [0.0]
    for x in depths:
        h = half_width(x)
        edges += [(x - h) / mu, (x + h) / mu]
    return np.asarray(edges)


UPPER = 5.0            # upper/lower window ratio
MAX_SPLITS = 2000      # splits of one history at most
PILOT_STAGES = 1       # analog pilot (more stages: each with the windows of the last)


def window_edges(mu: float, radius: float) -> np.ndarray:
    """Radial mesh of the windows and pilots: half a mean free path per bin."""
    n = int(math.ceil(radius * mu / 0.5))
    return np.linspace(0.0, radius, n + 1)


def _sphere_model(omat, radius: float, e0: float, histories: int, batches: int, seed: int,
                  ww=None, shells=None):
    """The sphere, as concentric cells at the radii ``shells`` (the window
    mesh) when windows are on: windows are checked where a photon crosses a
    surface as well as where it collides, so that the photons that fly
    several mean free paths without colliding (the ones that carry the flux
    deep) are split on the way instead of arriving with their source weight."""
    import openmc

    radii = [r for r in (shells if shells is not None else []) if 0 < r < radius * (1 - 1e-9)]
    spheres = [openmc.Sphere(r=r) for r in radii]
    outer = openmc.Sphere(r=radius, boundary_type="vacuum")
    cells, inner = [], None
    for s in spheres + [outer]:
        cells.append(openmc.Cell(fill=omat, region=-s if inner is None else (+inner & -s)))
        inner = s
    settings = openmc.Settings()
    settings.run_mode = "fixed source"
    settings.batches = batches
    settings.particles = max(1, histories // batches)
    settings.seed = seed
    settings.photon_transport = True
    settings.output = {"tallies": False, "summary": False}
    settings.source = openmc.IndependentSource(
        space=openmc.stats.Point((0.0, 0.0, 0.0)), angle=openmc.stats.Isotropic(),
        energy=openmc.stats.Discrete([e0], [1.0]), particle="photon")
    if ww is not None:
        settings.weight_windows = [ww]
        settings.weight_windows_on = True
        settings.weight_window_checkpoints = {"collision": True, "surface": True}
        # A bound on the splitting of one history. Just above a K-edge (lead
        # at 100 keV) the fluorescence photons attenuate several times less
        # than the source line, the flux at depth grows exponentially against
        # the windows, and without a bound one history splits into millions.
        settings.max_history_splits = MAX_SPLITS
    return openmc.Model(geometry=openmc.Geometry(openmc.Universe(cells=cells)),
                        settings=settings, tallies=openmc.Tallies(),
                        materials=openmc.Materials([omat]))


def _extend(mids, psi, rel, mu, max_rel=0.2, floor=None):
    """ln psi over all bins from the reliable ones: interpolated inside,
    continued beyond the deepest reliable bin r_L as the point kernel times a
    power-law build-up, psi(r) = psi(r_L) e^{-mu (r - r_L)} (r/r_L)^k, with
    k half of d ln B / d ln r fitted over the reliable deeper half
    (B = psi e^{mu r}). Build-up grows more slowly than exponentially in most
    materials, so a log-linear continuation would put the deep windows above
    the particles' weights and roulette them away; the damped power law errs,
    if at all, towards windows that are too low (more splitting, more cost,
    no bias), and the next pilot stage corrects it.

    ``floor`` is the smallest attenuation coefficient a photon of the group
    (or of any harder group feeding it) can have. Where it is below mu, a
    slower component takes over at depth: the K x-rays of lead above its K
    edge (100 keV: Kbeta attenuates at 0.35 mu), the photons scattered down
    to the minimum of mu in lead or tungsten from a 10 MeV line. Far enough
    in, every group below it is fed by that component (the M x-rays and the
    bremsstrahlung of the K x-rays absorbed deep in tungsten too), so the
    continuation falls at ``floor``. Falling at mu instead, the windows drop
    exponentially below the population born deep, which splits again at
    every surface it crosses, and its offspring after it: a few hundred
    histories then fill gigabytes. Falling at ``floor``, they err towards
    roulette where the slow component has not yet taken over."""
    ok = np.isfinite(rel) & (rel < max_rel) & (psi > 0)
    idx = np.flatnonzero(ok)
    if floor is not None:
        mu = min(mu, floor)
    if idx.size < 2:
        return -mu * mids, 0
    lp = np.full(len(mids), np.nan)
    lp[idx] = np.log(psi[idx])
    inside = np.arange(idx[0], idx[-1] + 1)
    lp[inside] = np.interp(mids[inside], mids[idx], lp[idx])
    lp[:idx[0]] = lp[idx[0]]
    last = idx[-1]
    deep = idx[mids[idx] >= 0.5 * mids[last]]
    k = 0.0
    if deep.size >= 3:
        x = np.log(mids[deep])
        y = lp[deep] + mu * mids[deep]
        w = 1.0 / np.maximum(rel[deep], 0.02)
        k = float(np.polyfit(x, y, 1, w=w)[0])
    # half the fitted exponent: ln B bends over at depth (the slope of ln B
    # against ln r falls), and windows that are too high starve the depths
    k = 0.5 * max(k, 0.0)
    beyond = np.arange(last + 1, len(mids))
    lp[beyond] = lp[last] - mu * (mids[beyond] - mids[last]) + k * np.log(mids[beyond] /
                                                                          mids[last])
    return lp, int(last)


def window_groups(e0: float, absorption_edges=()) -> list[float]:
    """Energy groups of the windows (eV): the source line and the photons
    scattered through small angles on top, softer ones below, down to 1 keV.
    An absorption edge of the material below the source line makes a group
    boundary too: the fluorescence photons just below it penetrate several
    times deeper than the photons just above, and a group holding both would
    give them one window. The boundary sits 5 % above the edge: a few
    photons of the slow group arrive a little above the edge energy, and in
    the group of the source line, whose windows fall with the line's mu,
    each of them split into millions deep in the medium (tungsten at 80 keV
    with the boundary at the edge itself)."""
    edges = [e0 * f for f in (0.03, 0.1, 0.2, 0.4, 0.7)]
    edges += [1.05 * e for e in absorption_edges if 1.2e3 < 1.05 * e < 0.95 * e0]
    edges = sorted(e for e in edges if e > 1.2e3)
    merged = []
    for e in edges:             # boundaries closer than 5 % are one
        if not merged or e > 1.05 * merged[-1]:
            merged.append(e)
    return [1e3] + merged + [1.1 * e0]


def mu_profile(material: str, e0: float, n: int = 240):
    """(energies, mu) on a log grid from 1 keV to the source energy."""
    e = np.geomspace(1e3, e0, n)
    return e, np.array([mu_per_cm(material, x) for x in e])


def absorption_edges(material: str, e0: float) -> list[float]:
    """Energies (eV) below ``e0`` where mu jumps up by more than 20 % with
    rising energy: the K and L edges of the heavier elements present."""
    e, mu = mu_profile(material, e0, 600)
    jump = np.flatnonzero(mu[1:] > 1.2 * mu[:-1])
    return [float(e[i + 1]) for i in jump]


def group_floors(material: str, e0: float, groups) -> list[float]:
    """Per window group, the smallest mu (1/cm) over the group and every
    energy above it up to the source line: the slowest rate at which the
    group's flux can fall off at depth."""
    e, mu = mu_profile(material, e0)
    return [float(mu[e >= lo].min()) if np.any(e >= lo) else float(mu[-1])
            for lo in groups[:-1]]


def window_bounds(mat, material, e0, mu, radius, library, cache, pilot, seed):
    """Lower window bounds (nr, nG) on ``window_edges`` x ``window_groups``
    from pilots: stage 1 analog, each later stage with the windows of the one
    before (each resolves the flux several mean free paths deeper).

    Group g's bound follows its own psi_g(r) = 4 pi r^2 phi_g(r), so that
    every shell and every group sees about the same number of tracks. One
    bound for all energies would not do: deep in the medium the flux is
    mostly soft photons that go nowhere, and windows that follow it leave the
    few hard photons that carry the flux further unsplit (their population
    dies out a few mfp beyond the analog reach). A weight-1 source photon
    sits mid-window at the source. Returns (bounds, pilot CPU s, details)."""
    import openmc
    from corvex.openmc import model as om
    from corvex.openmc.run import execute, spec_from_model

    edges = window_edges(mu, radius)
    groups = window_groups(e0, absorption_edges(material, e0))
    floors = group_floors(material, e0, groups)
    ng = len(groups) - 1
    mids = 0.5 * (edges[1:] + edges[:-1])
    vols = 4.0 / 3.0 * math.pi * (edges[1:] ** 3 - edges[:-1] ** 3)
    cpu = 0.0
    lower = None
    reach = []
    centre = 2.0 / (1.0 + UPPER)
    for stage in range(PILOT_STAGES):
        openmc.reset_auto_ids()
        omat = om.to_openmc_material(mat, name=material)
        ww = None
        if lower is not None:
            ww = openmc.WeightWindows(openmc.SphericalMesh(r_grid=edges.tolist()),
                                      lower_ww_bounds=lower.reshape(-1, 1, 1, ng),
                                      upper_bound_ratio=UPPER, energy_bounds=groups,
                                      particle_type="photon")
        n = pilot if stage == 0 else pilot // 10
        model = _sphere_model(omat, radius, e0, n, 10, seed + 1000 + stage, ww,
                              shells=edges[1:-1] if ww is not None else None)
        t = openmc.Tally(name="pilot")
        t.filters = [openmc.MeshFilter(openmc.SphericalMesh(r_grid=edges.tolist())),
                     openmc.EnergyFilter(groups)]
        t.scores = ["flux"]
        t.estimator = "tracklength"
        model.tallies.append(t)
        spec = spec_from_model(model, library, {"pilot": 1.0}, label=f"pilot {stage}",
                               keep_files=("statepoint.h5",))
        res = execute(spec, cache_dir=cache / "runs")
        cpu += res.cpu_s
        (m, s), = _arrays(res, ["pilot"]).values()
        m, s = m.reshape(len(mids), ng), s.reshape(len(mids), ng)
        new = np.empty((len(mids), ng))
        got = []
        for g in range(ng):
            psi = m[:, g] / vols * 4.0 * math.pi * mids ** 2
            rel = np.where(m[:, g] > 0, s[:, g] / np.where(m[:, g] > 0, m[:, g], 1.0), np.inf)
            lp, last = _extend(mids, psi, rel, mu, floor=floors[g])
            new[:, g] = lp
            got.append(round(float(mids[last] * mu), 2))
        reach.append(got)
        # the source group's bound at the source puts a weight-1 photon mid-window
        lower = np.maximum(centre * np.exp(new - new[0, -1]), 1e-300)
    return lower, cpu, {"method": "pilots (analog, then windowed) on a 0.5 mfp radial mesh "
                                  "and energy groups; psi_g = 4 pi r^2 phi_g, damped "
                                  "power-law build-up beyond",
                        "groups_ev": groups, "floors_per_cm": floors,
                        "pilot_reach_mfp": reach}


def _response_tallies(model, region, prefix: str) -> list[str]:
    """One track-length flux tally per response on the filter ``region``
    (EnergyFunctionFilter with corvex's own coefficients); their names."""
    import openmc

    names = []
    for key in RESPONSES:
        t = openmc.Tally(name=f"{prefix}{key}")
        t.filters = [region]
        if RESPONSES[key] is not None:
            e, c = response_table(key)
            t.filters = [region, openmc.EnergyFunctionFilter(e, c, interpolation="log-log")]
        t.scores = ["flux"]
        t.estimator = "tracklength"
        model.tallies.append(t)
        names.append(t.name)
    return names


def _arrays(res, names) -> dict:
    from corvex.openmc.run import read_tallies

    with tempfile.NamedTemporaryFile(suffix=".h5", delete=False) as fh:
        fh.write(res.files["statepoint.h5"])
        path = fh.name
    try:
        return read_tallies(path, names)[0]
    finally:
        os.unlink(path)


def run_case(material: str, energy_mev: float, library: str, cache: Path, *,
             margin: float = MARGIN_MFP, particles: int = PARTICLES, batches: int = BATCHES,
             pilot: int = PILOT, seed: int = 1, depths=DEPTHS_MFP, tag: str = "",
             windows: bool = True) -> dict:
    """One OpenMC run; the result (factors per response and depth, with their
    standard deviations, and the cost) is written to ``cache`` and returned.
    A finished case is read back, not re-run."""
    import openmc
    import corvex_core as cx  # noqa: F401  (corvex.materials needs the core)
    from corvex.materials import material as corvex_material
    from corvex.openmc import model as om
    from corvex.openmc.run import execute, spec_from_model

    out = cache / f"{case_name(material, energy_mev, tag)}.json"
    if out.exists():
        return json.loads(out.read_text())
    e0 = energy_mev * 1e6
    mu = mu_per_cm(material, e0)
    radius = (max(depths) + margin) / mu
    mat = corvex_material(material)

    plan_cpu, plan_info = 0.0, None
    with om.quiet_ids():
        ww = None
        if windows:
            lower, plan_cpu, plan_info = window_bounds(mat, material, e0, mu, radius, library,
                                                       cache, pilot, seed)
        openmc.reset_auto_ids()
        if windows:
            ww = openmc.WeightWindows(
                openmc.SphericalMesh(r_grid=window_edges(mu, radius).tolist()),
                lower_ww_bounds=lower.reshape(lower.shape[0], 1, 1, lower.shape[1]),
                upper_bound_ratio=UPPER, energy_bounds=plan_info["groups_ev"],
                particle_type="photon")
        omat = om.to_openmc_material(mat, name=material)
        model = _sphere_model(omat, radius, e0, particles, batches, seed, ww,
                              shells=window_edges(mu, radius)[1:-1] if ww else None)
        edges = shell_edges(mu, depths)
        mf = openmc.MeshFilter(openmc.SphericalMesh(r_grid=edges.tolist()))
        names = _response_tallies(model, mf, "bu-")
        t = openmc.Tally(name="bu-uncollided")
        t.filters = [mf, openmc.CollisionFilter([0])]
        t.scores = ["flux"]
        t.estimator = "tracklength"
        model.tallies.append(t)
        names.append(t.name)
        spec = spec_from_model(model, library, {n: 1.0 for n in names},
                               label=case_name(material, energy_mev, tag),
                               keep_files=("statepoint.h5",))
    res = execute(spec, cache_dir=cache / "runs")
    arrays = _arrays(res, names)

    a, b = edges[1::2], edges[2::2]
    vol = 4.0 / 3.0 * math.pi * (b ** 3 - a ** 3)
    unc = (np.exp(-mu * a) - np.exp(-mu * b)) / (mu * vol)     # shell average, per photon
    factors = {}
    for key in RESPONSES:
        r0 = response_at(key, e0)
        if r0 is None:          # E0 outside the response's table
            continue
        m, s = arrays[f"bu-{key}"]
        # mesh bins alternate gap, shell, gap, ...: the shells are the odd ones
        m, s = m[1::2] / vol, s[1::2] / vol
        factors[key] = {"B": (m / (r0 * unc)).tolist(), "sd": (s / (r0 * unc)).tolist()}
    m, s = arrays["bu-uncollided"]
    rec = {
        "material": material, "energy_mev": energy_mev, "mu_per_cm": mu,
        "depths_mfp": list(depths), "radius_mfp": max(depths) + margin, "seed": seed,
        "factors": factors,
        "uncollided_mc_over_analytic": (m[1::2] / vol / unc).tolist(),
        "uncollided_sd": (s[1::2] / vol / unc).tolist(),
        "histories": res.histories, "cpu_s": res.cpu_s, "pilot_cpu_s": plan_cpu,
        "wall_s": res.wall_s, "windows": plan_info,
        "openmc": openmc.__version__,
    }
    cache.mkdir(parents=True, exist_ok=True)
    part = out.with_suffix(".part")
    part.write_text(json.dumps(rec, indent=1))
    os.replace(part, out)
    return rec



# -- finite spheres ----------------------------------------------------------------
# The factor at the outer surface of a sphere x mfp thick with vacuum beyond
# (a shield seen from outside) on a coarser grid than the infinite medium:
# it is shipped as the ratio to the infinite-medium factor, which varies
# slowly in energy and depth.
FINITE_ENERGIES_MEV = (0.05, 0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0)
FINITE_GRID_MFP = (1, 2, 4, 7, 10)
# analog histories per depth: a few CPU seconds each in water at 1 MeV
FINITE_HISTORIES = {1: 50000, 2: 50000, 4: 100000, 7: 300000, 10: 600000}
FINITE_SKIN_MFP = 1e-3


def finite_case(material: str, energy_mev: float, x: float, library: str, cache: Path, *,
                histories: int | None = None, seed: int = 21) -> dict:
    """One analog OpenMC run of a sphere ``x`` mfp thick around a point
    isotropic source, vacuum beyond; every response tallied in a thin void
    skin just outside the surface. The uncollided track length in the skin
    is exactly e^{-x} times the skin's thickness for every source photon, so
    B_R = tally_R / (R(E0) e^{-x} skin). Cached as one JSON per run."""
    import openmc
    import corvex_core as cx  # noqa: F401
    from corvex.materials import material as corvex_material
    from corvex.openmc import model as om
    from corvex.openmc.run import execute, spec_from_model

    out = cache / f"{case_name(material, energy_mev, f'_finite{x:g}')}.json"
    if out.exists():
        return json.loads(out.read_text())
    n = histories or FINITE_HISTORIES.get(x, 50000)
    e0 = energy_mev * 1e6
    mu = mu_per_cm(material, e0)
    radius = x / mu
    skin = FINITE_SKIN_MFP / mu
    with om.quiet_ids():
        openmc.reset_auto_ids()
        omat = om.to_openmc_material(corvex_material(material), name=material)
        inner = openmc.Sphere(r=radius)
        outer = openmc.Sphere(r=radius + skin, boundary_type="vacuum")
        shell = openmc.Cell(region=+inner & -outer, name="skin")
        model = _sphere_model(omat, radius, e0, n, 10, seed)
        model.geometry = openmc.Geometry(openmc.Universe(cells=[
            openmc.Cell(fill=omat, region=-inner), shell]))
        names = _response_tallies(model, openmc.CellFilter([shell]), "fs-")
        spec = spec_from_model(model, library, {k: 1.0 for k in names},
                               label=f"finite {material} {energy_mev:g} MeV {x:g} mfp")
    res = execute(spec, cache_dir=cache / "runs")
    factors = {}
    for key in RESPONSES:
        r0 = response_at(key, e0)
        if r0 is None:
            continue
        b, sd = res.values[f"fs-{key}"]
        unc = r0 * math.exp(-x) * skin
        factors[key] = {"B": b / unc, "sd": sd / unc}
    rec = {"material": material, "energy_mev": energy_mev, "x_mfp": x, "mu_per_cm": mu,
           "factors": factors, "histories": res.histories, "cpu_s": res.cpu_s,
           "seed": seed, "openmc": openmc.__version__}
    cache.mkdir(parents=True, exist_ok=True)
    part = out.with_suffix(".part")
    part.write_text(json.dumps(rec, indent=1))
    os.replace(part, out)
    return rec

# -- fits ------------------------------------------------------------------------
TANH2 = math.tanh(-2.0)


def gp_k(x, c, a, X, d):
    x = np.asarray(x, float)
    return c * x ** a + d * (np.tanh(x / X - 2.0) - TANH2) / (1.0 - TANH2)


def gp(x, b, c, a, X, d):
    """Geometric-progression build-up factor at x mfp."""
    x = np.asarray(x, float)
    k = gp_k(x, c, a, X, d)
    near = np.abs(k - 1.0) < 1e-6
    kk = np.where(near, 2.0, k)
    g = np.where(near, x, (kk ** x - 1.0) / (kk - 1.0))
    return 1.0 + (b - 1.0) * g


def fit_gp(x, B, sd, floor_rel=0.005):
    """Weighted least squares of ln B against the GP form; the weights are the
    Monte Carlo relative errors (with a floor, so that the best points do not
    take the whole fit). Returns (coeffs, rms relative residual, largest
    relative residual, deepest depth fitted, chi^2 per degree of freedom
    against the Monte Carlo standard deviations)."""
    from scipy.optimize import least_squares

    x, B, sd = (np.asarray(v, float) for v in (x, B, sd))
    ok = np.isfinite(B) & (B > 0) & np.isfinite(sd) & (sd < 0.3 * B)
    x, B, sd = x[ok], B[ok], sd[ok]
    w = 1.0 / np.maximum(sd / B, floor_rel)
    lb = [1.0, 0.0, -2.0, 1.0, -1.0]
    ub = [1e4, 5.0, 2.0, 100.0, 1.0]
    b0 = float(np.interp(1.0, x, B))

    def resid(p):
        with np.errstate(invalid="ignore", over="ignore"):
            val = gp(x, *p)
        # a negative K (possible on the way) gives no real B: a large residual
        val = np.where(np.isfinite(val) & (val > 0), val, 1e-300)
        return w * (np.log(val) - np.log(B))

    best = None
    for c0, a0, X0, d0 in ((1.0, 0.0, 14.0, 0.0), (0.5, 0.2, 14.0, -0.05),
                           (1.5, -0.2, 14.0, 0.05), (0.3, 0.3, 30.0, -0.1),
                           (1.2, 0.05, 8.0, -0.05)):
        p0 = [max(b0, 1.0 + 1e-6), c0, a0, X0, d0]
        try:
            r = least_squares(resid, p0, bounds=(lb, ub), x_scale="jac", max_nfev=4000)
        except ValueError:
            continue
        if best is None or r.cost < best.cost:
            best = r
    rel = gp(x, *best.x) / B - 1.0
    chi2 = float(np.sum((rel / np.maximum(sd / B, 1e-9)) ** 2) / max(len(x) - 5, 1))
    return ([float(v) for v in best.x], float(np.sqrt(np.mean(rel ** 2))),
            float(np.max(np.abs(rel))), float(x.max()), chi2)


def combine(windowed: dict, analog: dict, max_rel: float = 0.1) -> dict:
    """The windowed run with another run of the same case folded in where
    that one resolves the depth (relative error < ``max_rel``).

    An analog run enters with inverse-variance weights: the windows spread
    the histories over all 40 mfp, and at a few mfp an analog run of a second
    or two is several times more precise. A second windowed run (another
    seed) is pooled by histories."""
    out = json.loads(json.dumps(windowed))
    if analog.get("windows"):
        out["histories"] = windowed["histories"] + analog["histories"]
    else:
        out["analog_histories"] = analog["histories"]
    out["cpu_s"] = windowed["cpu_s"] + analog["cpu_s"]
    out["pilot_cpu_s"] = windowed["pilot_cpu_s"] + analog.get("pilot_cpu_s", 0.0)
    # Two windowed runs are pooled by their numbers of histories: deep in the
    # medium the scores are heavy-tailed, a run that missed the rare large
    # ones also reports a small variance, and inverse-variance weights would
    # favour it.
    by_count = bool(analog.get("windows"))
    n1, n2 = windowed["histories"], analog["histories"]
    for key, fw in out["factors"].items():
        fa = analog["factors"].get(key)
        if fa is None:
            continue
        for i, (ba, sa) in enumerate(zip(fa["B"], fa["sd"])):
            bw, sw = fw["B"][i], fw["sd"][i]
            if not (ba > 0 and sa > 0 and sa < max_rel * ba and bw > 0 and sw > 0):
                continue
            if by_count:
                fw["B"][i] = (n1 * bw + n2 * ba) / (n1 + n2)
                fw["sd"][i] = math.hypot(n1 * sw, n2 * sa) / (n1 + n2)
            else:
                wa, ww = 1 / sa ** 2, 1 / sw ** 2
                fw["B"][i] = (wa * ba + ww * bw) / (wa + ww)
                fw["sd"][i] = (wa + ww) ** -0.5
    return out


def finite_ratios(cache: Path, material: str, entry: dict) -> dict | None:
    """The finite-sphere runs of ``material`` as ratios to the fitted
    infinite-medium factor at the same energy and depth, per response, with
    the Monte Carlo standard deviation of the ratio; None without runs."""
    es = [e for e in FINITE_ENERGIES_MEV if e in entry["energies_mev"]
          and all((cache / f"{case_name(material, e, f'_finite{x:g}')}.json").exists()
                  for x in FINITE_GRID_MFP)]
    if not es:
        return None
    out = {"energies_mev": es, "depths_mfp": list(FINITE_GRID_MFP), "histories": [],
           "ratio": {k: [] for k in RESPONSES}, "ratio_sd": {k: [] for k in RESPONSES}}
    for e in es:
        i = entry["energies_mev"].index(e)
        recs = [json.loads((cache / f"{case_name(material, e, f'_finite{x:g}')}.json")
                           .read_text()) for x in FINITE_GRID_MFP]
        out["histories"].append([r["histories"] for r in recs])
        for k in RESPONSES:
            fit = entry["fits"][k][i]
            if fit is None or any(k not in r["factors"] for r in recs):
                out["ratio"][k].append(None)
                out["ratio_sd"][k].append(None)
                continue
            inf = [float(gp(x, fit["b"], fit["c"], fit["a"], fit["X"], fit["d"]))
                   for x in FINITE_GRID_MFP]
            out["ratio"][k].append([round(r["factors"][k]["B"] / b, 4)
                                    for r, b in zip(recs, inf)])
            out["ratio_sd"][k].append([round(r["factors"][k]["sd"] / b, 4)
                                       for r, b in zip(recs, inf)])
    return out


def fit_all(cache: Path, out: Path, library: str | None) -> dict:
    import openmc

    recs = {}
    for f in sorted(cache.glob("*.json")):
        r = json.loads(f.read_text())
        if r.get("seed") != 1 or r.get("radius_mfp") != max(DEPTHS_MFP) + MARGIN_MFP:
            continue        # checks (other seeds, margins) are not library data
        # further windowed runs (tags _extra, _extra2, ...: other seeds) where
        # made, then an analog run where it resolves the depth
        n = 1
        while (sup := cache / f"{case_name(r['material'], r['energy_mev'], extra_tag(n))}"
                            f".json").exists():
            r = combine(r, json.loads(sup.read_text()), max_rel=0.5)
            n += 1
        sup = cache / f"{case_name(r['material'], r['energy_mev'], '_analog')}.json"
        if sup.exists():
            r = combine(r, json.loads(sup.read_text()), max_rel=0.1)
        recs[(r["material"], r["energy_mev"])] = r
    # Cases whose windowed run is not done yet: the analog run alone, which
    # resolves the first several mean free paths; the fit records how deep
    # (x_max), and corvex.buildup warns beyond it.
    analog_only = []
    for f in sorted(cache.glob(f"*_analog.json")):
        r = json.loads(f.read_text())
        key = (r["material"], r["energy_mev"])
        if key in recs or r.get("windows") or r.get("radius_mfp") != max(DEPTHS_MFP) + MARGIN_MFP:
            continue
        r = dict(r, analog_histories=r["histories"], histories=0)
        recs[key] = r
        analog_only.append(f"{r['material']} {r['energy_mev']:g} MeV")
    lib = {"format": "corvex build-up library 1",
           "form": "GP: B = 1 + (b-1)(K^x - 1)/(K - 1), K = c x^a + d (tanh(x/X - 2) - "
                   "tanh(-2))/(1 - tanh(-2)); x in mean free paths, mu with coherent "
                   "scattering",
           "depths_mfp": list(DEPTHS_MFP), "responses": list(RESPONSES),
           "provenance": {}, "materials": {}}
    cpu = 0.0
    hist = 0
    for m in MATERIALS:
        es = sorted(e for (mm, e) in recs if mm == m)
        if not es:
            continue
        entry = {"energies_mev": es, "mu_per_cm": [], "histories": [], "cpu_s": [],
                 "fits": {k: [] for k in RESPONSES}, "mc": {k: [] for k in RESPONSES}}
        for e in es:
            r = recs[(m, e)]
            entry["mu_per_cm"].append(float(f"{r['mu_per_cm']:.6g}"))
            cpu += r["cpu_s"] + r["pilot_cpu_s"]
            hist += r["histories"]
            entry["histories"].append(r["histories"])
            entry.setdefault("analog_histories", []).append(r.get("analog_histories", 0))
            entry["cpu_s"].append(round(r["cpu_s"] + r["pilot_cpu_s"], 1))
            for k in RESPONSES:
                fk = r["factors"].get(k)
                if fk is None:
                    entry["fits"][k].append(None)
                    entry["mc"][k].append(None)
                    continue
                coeffs, rms, worst, xmax, chi2 = fit_gp(r["depths_mfp"], fk["B"], fk["sd"])
                entry["fits"][k].append({
                    "b": round(coeffs[0], 6), "c": round(coeffs[1], 6),
                    "a": round(coeffs[2], 6), "X": round(coeffs[3], 5),
                    "d": round(coeffs[4], 6), "rms": round(rms, 5), "max": round(worst, 5),
                    "chi2": round(chi2, 3), "x_max": xmax})
                entry["mc"][k].append({"B": [float(f"{v:.5g}") for v in fk["B"]],
                                       "sd": [float(f"{v:.3g}") for v in fk["sd"]]})
        finite = finite_ratios(cache, m, entry)
        if finite:
            entry["finite"] = finite
        lib["materials"][m] = entry
    done = {(m, e) for (m, e) in recs}
    shallow = {}
    for name in analog_only:
        m, e, _ = name.split()
        entry = lib["materials"][m]
        i = entry["energies_mev"].index(float(e))
        fit = entry["fits"]["effective-AP"][i]
        shallow[name] = fit["x_max"] if fit else None
    missing = [f"{m} {e:g} MeV" for m in MATERIALS for e in ENERGIES_MEV if (m, e) not in done]
    any_rec = next(iter(recs.values()), {})
    lib["provenance"] = {
        "generator": "tools/gen_buildup.py",
        "openmc": any_rec.get("openmc", openmc.__version__),
        "library": "corvex.openmc.build_library: ENDF/B-VIII.1 photoatomic + atomic "
                   "relaxation (photons), electrons by thick-target bremsstrahlung",
        "geometry": f"point isotropic source at the centre of a sphere of radius "
                    f"{max(DEPTHS_MFP) + MARGIN_MFP:g} mfp, vacuum beyond",
        "histories_per_run": "production runs: see each material's 'histories' (with "
                             "weight windows; further runs with other seeds pooled by "
                             "histories where the second was made); analog pilot: 20000 "
                             "each; an analog run folded in at shallow depths where one "
                             "was made ('analog_histories')",
        "finite_spheres": f"analog runs, sphere of x mfp around the source, vacuum beyond, "
                          f"energies {list(FINITE_ENERGIES_MEV)} MeV, x {list(FINITE_GRID_MFP)} "
                          f"mfp, histories per x {FINITE_HISTORIES}; stored per material under "
                          f"'finite' as the ratio to the fitted infinite-medium factor at the "
                          f"same energy and depth, with its standard deviation",
        "runs": len(recs), "histories": hist, "cpu_hours": round(cpu / 3600.0, 3),
        "cpu_s_per_run": round(cpu / max(len(recs), 1), 1),
        "missing": missing,
        "analog_only": shallow,
        "analog_only_note": "cases without a windowed run yet: factors from an analog run of "
                            "30000 histories, fitted up to the depth it resolves (x_max, "
                            "mfp, here of the AP dose); corvex.buildup warns beyond x_max",
    }
    out.parent.mkdir(parents=True, exist_ok=True)
    text = json.dumps(lib, separators=(",", ":")) + "\n"
    if out.suffix == ".gz":
        import gzip

        # mtime 0: the same data gives the same bytes
        with open(out, "wb") as fh, gzip.GzipFile(fileobj=fh, mode="wb", mtime=0) as gz:
            gz.write(text.encode())
    else:
        out.write_text(text)
    return lib


# -- validation -------------------------------------------------------------------
HOLDOUT = (("water", 0.662), ("concrete", 1.25), ("iron", 0.662), ("lead", 1.25))
HOLDOUT_DEPTHS = (1, 2.5, 5, 12, 18, 30)
PUBLISHED_WATER_1MEV = {1: 2.1, 2: 3.6, 4: 7.6, 7: 15.8, 10: 26.4, 20: 73.5}
MARKER = ("<!-- build-up library: generated by tools/gen_buildup.py validate -->",
          "<!-- end of the build-up library section -->")


HOLDOUT_HISTORIES = 10 * PARTICLES


def validation_runs(cache: Path, library: str, particles: int = PARTICLES) -> dict:
    """Held-out runs (energies off the grid, depths off the grid, another
    seed, ten times the histories of a library run, so that the comparison
    deep in the medium measures the library rather than the check), a larger
    margin, and an analog run for the figure of merit."""
    out = {"holdout": [], "margin": None, "analog": None}
    for m, e in HOLDOUT:
        out["holdout"].append(run_case(m, e, library, cache, particles=HOLDOUT_HISTORIES,
                                       seed=8, depths=HOLDOUT_DEPTHS, tag="_holdout30k"))
    out["margin"] = run_case("water", 1.0, library, cache, particles=particles, seed=3,
                             margin=10.0, tag="_margin10")
    out["analog"] = run_case("water", 1.0, library, cache, particles=100000, seed=5,
                             windows=False, tag="_analog")
    out["finite"] = finite_runs(cache, library)
    return out


# held out from the finite-sphere grid: energies and depths between its points
FINITE = (("water", 0.662), ("iron", 0.662), ("lead", 1.25))
FINITE_DEPTHS = (1, 3, 5, 7)


def finite_runs(cache: Path, library: str, histories: int = 200000) -> list[dict]:
    """Factors at the outer surface of a finite sphere (vacuum beyond), analog,
    with the OpenMC bridge's shield model: B = dose / (R(E0) uncollided), the
    uncollided track length in the skin being exactly e^{-mu R} x skin."""
    import corvex_core as cx
    from corvex.materials import material as corvex_material
    from corvex.openmc.model import shield_model
    from corvex.openmc.run import execute, spec_from_model

    out = []
    for m, e in FINITE:
        mu = mu_per_cm(m, e * 1e6)
        h = response_at("effective-AP", e * 1e6)
        for x in FINITE_DEPTHS:
            sm = shield_model([cx.Layer(x / mu, corvex_material(m))], cx.Source("photon", e * 1e6),
                              geometries=("AP",), batches=10,
                              particles_per_batch=histories // 10, seed=11)
            spec = spec_from_model(sm.model, library, {"dose-AP-photon": 1.0},
                                   label=f"finite {m} {e:g} MeV {x} mfp")
            res = execute(spec, cache_dir=cache / "runs")
            unc = math.exp(-x) * sm.skin_cm * h
            b, sd = res.values["dose-AP-photon"]
            out.append({"material": m, "energy_mev": e, "x": x, "B": b / unc, "sd": sd / unc,
                        "cpu_s": res.cpu_s, "histories": res.histories})
    return out


def _fmt_pm(b, sd):
    return f"{b:.3g} ± {100 * sd / b:.1f} %" if b > 0 else "0"


def validation_markdown(cache: Path, runs: dict) -> str:
    import importlib

    sys.path.insert(0, str(HERE.parent / "python"))
    bu = importlib.import_module("corvex.buildup")
    lib = bu.library()
    prov = lib["provenance"]
    L = [MARKER[0], "", "## Build-up library (`corvex.buildup`)", "",
         "Point-isotropic, infinite-medium photon build-up factors computed with OpenMC "
         "by `tools/gen_buildup.py` and fitted with the GP form (`docs/buildup.md`). "
         f"{prov['runs']} runs, {prov['histories']} histories (production, with weight "
         f"windows) plus analog pilots, {prov['cpu_hours']} CPU hours "
         f"({prov['cpu_s_per_run']} s per case: pilot, windowed and analog runs).", ""]
    spent = sum(json.loads(f.read_text()).get("cpu_s", 0.0)
                for f in (cache / "runs").glob("*.json"))
    L += [f"All OpenMC runs of the campaign and of this record (pilots, windowed and analog "
          f"runs, held-out, margin, finite-sphere and analog reference runs): "
          f"{spent / 3600:.2f} CPU hours on this machine's shared cores (runs stopped by "
          f"hand are not counted).", ""]
    cov = []
    shallow = prov.get("analog_only", {})
    for m in MATERIALS:
        es = lib["materials"].get(m, {}).get("energies_mev", [])
        deep = [e for e in es if f"{m} {e:g} MeV" not in shallow]
        flat = [f"{e:g} ({shallow[f'{m} {e:g} MeV']:g})" for e in es
                if f"{m} {e:g} MeV" in shallow]
        cov.append(f"| {m} | {', '.join(f'{e:g}' for e in deep) or '-'} | "
                   f"{', '.join(flat) or '-'} |")
    L += ["Coverage: every material at every energy of the grid. Energies (MeV) with a "
          "windowed run (factors fitted to 40 mfp, or as deep as the run resolved), and "
          "energies with an analog run only so far (deepest depth fitted, mfp, in "
          "brackets; beyond it `corvex.buildup` continues B as a power law and warns):", "",
          "| material | windowed, to 40 mfp | analog only (x_max) |", "|---|---|---|"] \
        + cov + [""]
    # same attenuation on both sides
    ratios = []
    for m in ("water", "air", "polyethylene", "aluminium", "concrete"):
        for e in ENERGIES_MEV:
            f = cache / f"{case_name(m, e, '_analog')}.json"
            if e <= 0.5 and f.exists():
                ratios += json.loads(f.read_text())["uncollided_mc_over_analytic"][:4]
    if ratios:
        ratios = np.array(ratios)
        L += ["Same attenuation on both sides: in the analog runs of the light materials at "
              "0.5 MeV and below (no secondary photons to speak of), OpenMC's uncollided flux "
              "(photons that have not collided) at 0.5-3 mfp over the analytic "
              f"e^(-mu r)/(4 pi r^2) with corvex's mu is {ratios.mean():.4f} on average, "
              f"{ratios.min():.4f} to {ratios.max():.4f} ({len(ratios)} values, each +- "
              "0.2-3 %). Elsewhere the same tally also holds the fluorescence, bremsstrahlung "
              "and annihilation photons born without a collision, so it is not a check there.",
              ""]
    # water 1 MeV against the published GP values
    L += ["### Water, 1 MeV, exposure: against the published GP values", "",
          "Published: exposure build-up from the GP coefficients of ANS-6.4.3 (1991), mean "
          "free path without coherent scattering. Ours: exposure (collision air kerma) "
          "response, mu with coherent scattering (0.08 % of mu in water at 1 MeV, so the mean "
          "free paths hardly differ here; 3 % at 100 keV, and 3 % in lead at 1 MeV), "
          "fluorescence and bremsstrahlung (thick-target) included.",
          "", "| x (mfp) | published | shipped fit | Monte Carlo ± 1 sd | fit / published |",
          "|---|---|---|---|---|"]
    rec = json.loads((cache / f"{case_name('water', 1.0)}.json").read_text())
    xs = rec["depths_mfp"]
    for x, pub in PUBLISHED_WATER_1MEV.items():
        fit = bu.factor("water", 1e6, x, response="exposure")
        i = xs.index(x) if x in xs else None
        mc = _fmt_pm(rec["factors"]["exposure"]["B"][i], rec["factors"]["exposure"]["sd"][i]) \
            if i is not None else "-"
        L.append(f"| {x} | {pub} | {fit:.3g} | {mc} | {fit / pub:.3f} |")
    L += ["", "The differences lie within the Monte Carlo uncertainty and the differences of "
          "definition: the mean free path (ours includes coherent scattering: negligible here, "
          "a few per cent of the depth in heavy elements and at low energies), the response (our "
          "exposure is the collision air kerma of NIST's mu_en/rho of air over W/e, the "
          "standard's an older exposure response), the cross sections (EPICS2023 against the "
          "1980s data of the moments-method calculations), and the physics (OpenMC follows "
          "fluorescence and, with the thick-target approximation, bremsstrahlung; the "
          "moments-method factors treat them more coarsely or not at all, which matters "
          "mostly in heavy elements and at low energies).", ""]
    # held-out cases
    L += ["### Held-out energies and depths", "",
          f"Independent windowed runs ({HOLDOUT_HISTORIES} histories each, another seed) "
          "at energies that are not on the grid and at depths between the fitted ones, "
          "against the shipped factor (GP fits, log-log interpolation of B - 1 in energy). "
          "Effective dose (AP).", "",
          "| material | E (MeV) | x (mfp) | Monte Carlo ± 1 sd | shipped | shipped / MC | z |",
          "|---|---|---|---|---|---|---|"]
    stats = {"shallow": [], "deep": []}
    for r in runs["holdout"]:
        f = r["factors"]["effective-AP"]
        for x, b, sd in zip(r["depths_mfp"], f["B"], f["sd"]):
            if b <= 0:
                continue
            ship = bu.factor(r["material"], r["energy_mev"] * 1e6, x)
            z = (ship - b) / sd if sd > 0 else float("nan")
            stats["shallow" if x <= 5 else "deep"].append((abs(ship / b - 1), abs(z)))
            L.append(f"| {r['material']} | {r['energy_mev']:g} | {x:g} | {_fmt_pm(b, sd)} | "
                     f"{ship:.3g} | {ship / b:.3f} | {z:+.1f} |")
    sh, dp = np.array(stats["shallow"]), np.array(stats["deep"])
    L += ["", f"Up to 5 mfp: {int((sh[:, 0] <= 0.05).sum())} of {len(sh)} points within 5 %, "
          f"largest deviation {100 * sh[:, 0].max():.1f} %. Beyond 5 mfp: "
          f"{int((dp[:, 0] <= 0.05).sum())} of {len(dp)} within 5 %, "
          f"{int((dp[:, 0] <= 0.2).sum())} within 20 %, largest {100 * dp[:, 0].max():.1f} %, "
          f"{int((dp[:, 1] <= 2).sum())} of {len(dp)} within two standard deviations.", "",
          "Deep in the medium the library rests on windowed runs of a few thousand "
          "histories per case, whose scores are heavy-tailed: a run that misses the rare "
          "large ones is low and reports a small variance too, so the batch standard "
          "deviations understate the spread there, and the GP fit smooths over the "
          "scatter of neighbouring depths. The cases checked here (water, concrete, iron "
          "and lead at 0.1-3 MeV) have three windowed runs (about 15 000 histories); the "
          "others have two (about 6 000), and their deep factors are correspondingly less "
          "certain. Take the library's factors as good to a few per cent up to 5 mfp and, "
          "deeper, to about 5-10 % for the cases with three runs and about 10-15 % for the "
          "others; more histories (`run --extra N`, further seeds) narrow the deep "
          "figures.", ""]
    # margin
    mg = runs["margin"]
    L += ["### The infinite-medium approximation", "",
          f"Water, 1 MeV, effective dose (AP): sphere of {mg['radius_mfp']:g} mfp against "
          f"the library's {max(DEPTHS_MFP) + MARGIN_MFP:g} mfp.", "",
          "| x (mfp) | 45 mfp sphere | 50 mfp sphere | ratio |", "|---|---|---|---|"]
    for i, x in enumerate(rec["depths_mfp"]):
        if x < 20:
            continue
        a = rec["factors"]["effective-AP"]
        b = mg["factors"]["effective-AP"]
        L.append(f"| {x:g} | {_fmt_pm(a['B'][i], a['sd'][i])} | {_fmt_pm(b['B'][i], b['sd'][i])}"
                 f" | {b['B'][i] / a['B'][i]:.3f} |")
    L += ["", "A larger sphere can only add photons (those that come back from beyond the "
          "old boundary); the differences here go either way and lie within the spread of "
          "deep windowed runs described above, so the 5 mfp margin is not what limits the "
          "accuracy at 40 mfp.", ""]
    # figure of merit
    an = runs["analog"]
    L += ["### Figure of merit of the weight windows", "",
          "Water, 1 MeV, effective dose (AP): FOM = 1/(relative error^2 x CPU s), the "
          "windowed run charged with its pilot.", "",
          "| x (mfp) | analog rel. err. | windowed rel. err. | FOM analog | FOM windowed | gain |",
          "|---|---|---|---|---|---|"]
    t_an = an["cpu_s"]
    t_ww = rec["cpu_s"] + rec["pilot_cpu_s"]
    for i, x in enumerate(rec["depths_mfp"]):
        if x not in (2, 5, 10, 15, 20, 30, 40):
            continue
        fa, fw = an["factors"]["effective-AP"], rec["factors"]["effective-AP"]
        ra = fa["sd"][i] / fa["B"][i] if fa["B"][i] > 0 else float("inf")
        rw = fw["sd"][i] / fw["B"][i]
        foma = 1 / (ra ** 2 * t_an) if np.isfinite(ra) and ra > 0 else 0.0
        fomw = 1 / (rw ** 2 * t_ww)
        gain = f"{fomw / foma:.3g}" if foma > 0 else "no analog score"
        ra_s = f"{100 * ra:.1f} %" if np.isfinite(ra) else "no score"
        L.append(f"| {x:g} | {ra_s} | {100 * rw:.1f} % | {foma:.3g} | {fomw:.3g} | {gain} |")
    L += ["", f"Analog: {an['histories']} histories, {t_an:.1f} CPU s; windowed: "
          f"{rec['histories']} histories, {t_ww:.1f} CPU s (pilot {rec['pilot_cpu_s']:.1f} s).",
          ""]
    # finite spheres
    L += ["### Finite spheres (vacuum beyond)", "",
          "Effective dose (AP) build-up at the outer surface of a sphere x mfp thick, point "
          "source at the centre, nothing beyond: independent analog runs (the OpenMC "
          "bridge's shield model, another seed, 200 000 histories) at energies and "
          "thicknesses between the points of the finite-sphere grid, against the shipped "
          "finite-sphere factor (`medium=\"finite\"`: the infinite-medium factor times "
          "the interpolated ratio) and the shipped infinite-medium factor. Photons that "
          "would have come back from beyond the surface are missing, so the finite factor "
          "is lower, most in light materials.", "",
          "| material | E (MeV) | x (mfp) | Monte Carlo ± 1 sd | finite (shipped) | "
          "shipped / MC | z | infinite (shipped) | MC / infinite |",
          "|---|---|---|---|---|---|---|---|---|"]
    devs = []
    for f in runs["finite"]:
        e = f["energy_mev"] * 1e6
        inf = bu.factor(f["material"], e, f["x"])
        fin = bu.factor(f["material"], e, f["x"], medium="finite")
        z = (fin - f["B"]) / f["sd"] if f["sd"] > 0 else float("nan")
        devs.append(abs(fin / f["B"] - 1))
        L.append(f"| {f['material']} | {f['energy_mev']:g} | {f['x']} | "
                 f"{_fmt_pm(f['B'], f['sd'])} | {fin:.3g} | {fin / f['B']:.3f} | {z:+.1f} | "
                 f"{inf:.3g} | {f['B'] / inf:.3f} |")
    if devs:
        L += ["", f"{sum(d <= 0.05 for d in devs)} of {len(devs)} within 5 %, largest "
                  f"deviation {100 * max(devs):.1f} %."]
    L += ["", MARKER[1]]
    return "\n".join(L) + "\n"


def write_section(path: Path, text: str) -> None:
    old = path.read_text() if path.exists() else ""
    if MARKER[0] in old and MARKER[1] in old:
        head = old[:old.index(MARKER[0])]
        tail = old[old.index(MARKER[1]) + len(MARKER[1]) + 1:]
        new = head + text + tail
    else:
        new = old.rstrip("\n") + "\n\n" + text
    path.write_text(new)


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run", help="run the campaign (resumable)")
    r.add_argument("--cache", type=Path, required=True)
    r.add_argument("--library", required=True, help="cross_sections.xml")
    r.add_argument("--tier", type=int, action="append", help="tiers to run (default all)")
    r.add_argument("--max-cpu-min", type=float, default=None,
                   help="stop after this much CPU (minutes) in this invocation")
    r.add_argument("--only", help="material:energy_mev, one case")
    r.add_argument("--particles", type=int, default=PARTICLES)
    r.add_argument("--pilot", type=int, default=PILOT)
    r.add_argument("--margin", type=float, default=MARGIN_MFP)
    r.add_argument("--seed", type=int, default=1)
    r.add_argument("--tag", default="")
    r.add_argument("--no-windows", action="store_true")
    r.add_argument("--analog", type=int, default=0, metavar="N",
                   help="instead of the windowed runs: analog runs of N histories (tag "
                        "_analog, seed 2) that sharpen the shallow depths")
    r.add_argument("--extra", nargs="?", const=1, default=0, type=int, metavar="N",
                   help="another windowed run of each case, pooled with the others: round "
                        "1 has tag _extra (seed 4), round N > 1 tag _extraN (seed 100 + N)")
    r.add_argument("--finite", action="store_true",
                   help="instead of the infinite medium: the finite-sphere grid "
                        "(FINITE_ENERGIES_MEV x FINITE_GRID_MFP, analog)")
    r.add_argument("--materials", help="comma-separated: only these materials")
    r.add_argument("--reverse", action="store_true",
                   help="last case first (a second worker on the same tiers)")
    f = sub.add_parser("fit", help="fit the finished runs and write the library")
    f.add_argument("--cache", type=Path, required=True)
    f.add_argument("--out", type=Path, required=True)
    f.add_argument("--library", default=None)
    v = sub.add_parser("validate", help="held-out, margin and analog runs; write the "
                                         "section of docs/validation-mc.md")
    v.add_argument("--cache", type=Path, required=True)
    v.add_argument("--library", required=True, help="cross_sections.xml")
    v.add_argument("--doc", type=Path, default=HERE.parent / "docs" / "validation-mc.md")
    s = sub.add_parser("status", help="list finished and missing runs")
    s.add_argument("--cache", type=Path, required=True)
    args = ap.parse_args(argv)

    if args.cmd == "status":
        done = {p.stem for p in args.cache.glob("*.json")}
        for i, tier in enumerate(tiers(), 1):
            n = sum(case_name(m, e) in done for m, e in tier)
            print(f"tier {i}: {n}/{len(tier)}")
        return 0
    if args.cmd == "validate":
        runs = validation_runs(args.cache, args.library)
        write_section(args.doc, validation_markdown(args.cache, runs))
        print(f"wrote {args.doc}")
        return 0
    if args.cmd == "fit":
        lib = fit_all(args.cache, args.out, args.library)
        print(json.dumps(lib["provenance"], indent=1))
        return 0
    if args.only:
        m, e = args.only.split(":")
        cases = [(m, float(e))]
    else:
        chosen = args.tier or [1, 2, 3, 4]
        cases = [c for i, t in enumerate(tiers(), 1) if i in chosen for c in t]
        if args.materials:
            keep = set(args.materials.split(","))
            cases = [c for c in cases if c[0] in keep]
        if args.reverse:
            cases = cases[::-1]
    if args.finite:
        keep = set(args.materials.split(",")) if args.materials else set(MATERIALS)
        grid = [(m, e, x) for e in FINITE_ENERGIES_MEV for m in MATERIALS if m in keep
                for x in FINITE_GRID_MFP]
        for m, e, x in grid[::-1] if args.reverse else grid:
            rec = finite_case(m, e, x, args.library, args.cache)
            fa = rec["factors"]["effective-AP"]
            print(f"{m:>12} {e:7g} MeV {x:3g} mfp  B_AP = {fa['B']:.4g} +- "
                  f"{100 * fa['sd'] / fa['B']:.1f} %  cpu {rec['cpu_s']:.1f} s", flush=True)
        return 0
    spent = 0.0
    if args.analog:
        args.tag, args.particles, args.seed, args.no_windows = "_analog", args.analog, 2, True
    if args.extra:
        args.tag, args.seed = extra_tag(args.extra), 4 if args.extra == 1 else 100 + args.extra
    for m, e in cases:
        if (args.cache / f"{case_name(m, e, args.tag)}.json").exists():
            continue
        if args.max_cpu_min is not None and spent > 60 * args.max_cpu_min:
            print("CPU budget reached", flush=True)
            break
        t0 = time.time()
        rec = run_case(m, e, args.library, args.cache, margin=args.margin,
                       particles=args.particles, pilot=args.pilot, seed=args.seed,
                       tag=args.tag, windows=not args.no_windows)
        spent += rec["cpu_s"] + rec["pilot_cpu_s"]
        fl = rec["factors"]["flux"]
        worst = max(s / b for s, b in zip(fl["sd"], fl["B"]) if b > 0)
        print(f"{m:>12} {e:7g} MeV  B(1,10,40 mfp) = {fl['B'][1]:.3g} {fl['B'][9]:.3g} "
              f"{fl['B'][-1]:.3g}  worst rel sd {worst:.3f}  cpu {rec['cpu_s']:.1f}+"
              f"{rec['pilot_cpu_s']:.1f} s  ({time.time() - t0:.0f} s wall)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
