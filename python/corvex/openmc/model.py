"""OpenMC models of a corvex shield: concentric spheres around a point source.

The geometry is the point kernel's: a point source at the centre, the layers
as concentric spherical shells from the source outward, vacuum outside. The
outer-surface quantities are scored with a track-length estimator in a thin
void shell just outside the shield (from R to R + ``skin_cm``): a particle
that crosses the surface at a cosine mu to the normal leaves a track of about
skin/mu in it, so the track length over the shell volume is the surface flux
(the 1/mu estimator) in the limit of a thin skin, and nothing comes back from
beyond it. The skin is void, so it changes no transport.

Tallies (``ShieldModel.tally_names``), each per source particle:

* ``flux-{p}`` and ``uncollided-flux-{p}`` for every particle ``p`` scored
  (uncollided: particles that have not collided, ``openmc.CollisionFilter``);
* ``dose-{g}-{p}`` in Sv per source particle for each ICRP 116 geometry
  ``g``, from ``openmc.data.dose_coefficients`` with log-log interpolation,
  the rule the point kernel uses.

A neutron source with ``photons=True`` turns photon transport on, so the
photon tallies score the secondary photons made by neutrons.
"""

from __future__ import annotations

import contextlib
import math
import warnings
from dataclasses import dataclass, field
from typing import Iterable, Sequence

import numpy as np

__all__ = ["to_openmc_material", "core_source", "ShieldModel", "shield_model",
           "DOSE_GEOMETRIES"]

DOSE_GEOMETRIES = ("AP", "PA", "LLAT", "RLAT", "ROT", "ISO")
_OPENMC_GEOMETRY = {"AP": "AP", "PA": "PA", "LLAT": "LLAT", "RLAT": "RLAT", "ROT": "ROT",
                    "ISO": "ISO"}


def to_openmc_material(material, name: str | None = None, temperature_k: float | None = None):
    """An ``openmc.Material`` with the same nuclide mass fractions and density
    as a ``corvex_core.Material`` (elements and formulas are resolved by the
    core, so both codes see the same nuclides)."""
    import openmc

    fractions = material.nuclide_mass_fractions()
    m = openmc.Material(name=name)
    for nuc in sorted(fractions):
        m.add_nuclide(nuc, fractions[nuc], "wo")
    m.set_density("g/cm3", material.density)
    if temperature_k is not None:
        m.temperature = temperature_k
    return m


def core_source(source):
    """``(corvex_core.Source, strength)`` from a core source (strength 1: per
    source particle) or any object with ``to_core()`` and ``strength``."""
    if hasattr(source, "to_core"):
        return source.to_core(), float(getattr(source, "strength", 1.0))
    return source, 1.0


def source_lines(source) -> tuple[str, np.ndarray, np.ndarray]:
    """Particle, energies (eV) and normalised probabilities of a core source."""
    e = source.energy
    if isinstance(e, (int, float)):
        energies, weights = np.array([float(e)]), np.array([1.0])
    else:
        energies = np.array([float(x) for x, _ in e])
        weights = np.array([float(w) for _, w in e])
    if energies.size == 0 or not np.all(weights >= 0) or weights.sum() <= 0:
        raise ValueError("source needs at least one energy with a positive weight")
    return source.particle, energies, weights / weights.sum()


@dataclass
class ShieldModel:
    """An ``openmc.Model`` of a shield plus what is needed to read it back."""

    model: object
    outer_radius_cm: float
    skin_cm: float
    radii_cm: list[float]
    particles: tuple[str, ...]
    geometries: tuple[str, ...]
    tally_names: list[str] = field(default_factory=list)

    @property
    def skin_volume_cm3(self) -> float:
        r, d = self.outer_radius_cm, self.skin_cm
        return 4.0 / 3.0 * math.pi * ((r + d) ** 3 - r ** 3)


def _layer_materials(layers) -> tuple[list, dict]:
    """One OpenMC material per distinct corvex material (by composition and
    density), so repeated materials share nuclide data in memory."""
    mats = []
    seen: dict = {}
    for layer in layers:
        m = layer.material
        if m is None:
            mats.append(None)
            continue
        key = (tuple(sorted(m.nuclide_mass_fractions().items())), m.density)
        if key not in seen:
            seen[key] = to_openmc_material(m, name=f"material {len(seen) + 1}")
        mats.append(seen[key])
    return mats, seen


@contextlib.contextmanager
def quiet_ids():
    """IDs restart for every model (so the same shield always exports the same
    XML, which keys the run cache); objects of earlier models still alive in
    the process keep theirs, which OpenMC would warn about."""
    from openmc.mixin import IDWarning

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", IDWarning)
        yield


def shield_model(*args, **kwargs) -> "ShieldModel":
    """Build the OpenMC model of ``layers`` around a point ``source``; see
    ``_shield_model`` for the arguments."""
    with quiet_ids():
        return _shield_model(*args, **kwargs)


def _shield_model(layers: Sequence, source, *, particles: Iterable[str] | None = None,
                 geometries: Iterable[str] = ("AP",), batches: int = 10,
                 particles_per_batch: int = 10000, seed: int = 1,
                 photon_transport: bool | None = None, skin_cm: float | None = None,
                 cross_sections: str | None = None, extra_radii_cm: Iterable[float] = (),
                 ) -> ShieldModel:
    """Build the OpenMC model of ``layers`` around a point ``source``.

    ``particles`` are the particles scored at the outer surface (default: the
    source particle, plus photons for a neutron source when photon transport
    is on). ``photon_transport`` defaults to on for photon sources and for
    neutron sources whose photons are scored. ``extra_radii_cm`` adds
    surfaces inside the layers (for mesh-free radial tallies); they change no
    physics.
    """
    import openmc

    src, _ = core_source(source)
    particle, energies, probs = source_lines(src)
    # fresh IDs: the same shield always exports the same XML (the run cache
    # is keyed by it)
    openmc.reset_auto_ids()
    if particles is None:
        particles = (particle,) if photon_transport is False or particle == "photon" \
            else (particle, "photon")
    particles = tuple(dict.fromkeys(particles))
    if photon_transport is None:
        photon_transport = particle == "photon" or "photon" in particles
    if particle == "photon" and not photon_transport:
        raise ValueError("a photon source needs photon transport")
    if "photon" in particles and not photon_transport:
        raise ValueError("photons are scored but photon transport is off")
    geometries = tuple(geometries)
    for g in geometries:
        if g not in _OPENMC_GEOMETRY:
            raise ValueError(f"unknown dose geometry: {g}")

    layers = list(layers)
    if not layers:
        raise ValueError("a shield needs at least one layer")
    bounds = np.cumsum([float(l.thickness) for l in layers])
    outer = float(bounds[-1])
    if skin_cm is None:
        skin_cm = max(1e-4 * outer, 1e-3)
    mats, distinct = _layer_materials(layers)

    # Radii of all surfaces: layer boundaries plus any requested extra radii.
    extra = sorted(r for r in set(float(x) for x in extra_radii_cm) if 0 < r < outer)
    all_r = sorted(set(bounds.tolist()) | set(extra))
    spheres = [openmc.Sphere(r=r) for r in all_r]
    skin_outer = openmc.Sphere(r=outer + skin_cm, boundary_type="vacuum")
    cells = []
    inner = None
    for r, s in zip(all_r, spheres):
        # material of the layer that holds this shell
        i = int(np.searchsorted(bounds, r - 1e-9 * max(outer, 1.0)))
        region = -s if inner is None else (+inner & -s)
        cells.append(openmc.Cell(fill=mats[i], region=region))
        inner = s
    skin = openmc.Cell(region=+inner & -skin_outer, name="outer-surface skin")
    cells.append(skin)
    geometry = openmc.Geometry(openmc.Universe(cells=cells))

    settings = openmc.Settings()
    settings.run_mode = "fixed source"
    settings.batches = int(batches)
    settings.particles = int(particles_per_batch)
    settings.seed = int(seed)
    settings.photon_transport = bool(photon_transport)
    settings.output = {"tallies": False, "summary": False}
    settings.source = openmc.IndependentSource(
        space=openmc.stats.Point((0.0, 0.0, 0.0)), angle=openmc.stats.Isotropic(),
        energy=openmc.stats.Discrete(energies.tolist(), probs.tolist()),
        particle=particle)

    tallies = openmc.Tallies()
    names = []
    cf = openmc.CellFilter([skin])
    for p in particles:
        pf = openmc.ParticleFilter([p])
        t = openmc.Tally(name=f"flux-{p}")
        t.filters = [cf, pf]
        t.scores = ["flux"]
        t.estimator = "tracklength"
        tallies.append(t)
        t = openmc.Tally(name=f"uncollided-flux-{p}")
        t.filters = [cf, pf, openmc.CollisionFilter([0])]
        t.scores = ["flux"]
        t.estimator = "tracklength"
        tallies.append(t)
        names += [f"flux-{p}", f"uncollided-flux-{p}"]
        for g in geometries:
            e, c = openmc.data.dose_coefficients(p, _OPENMC_GEOMETRY[g])
            ef = openmc.EnergyFunctionFilter(e, c, interpolation="log-log")
            t = openmc.Tally(name=f"dose-{g}-{p}")
            t.filters = [cf, pf, ef]
            t.scores = ["flux"]
            t.estimator = "tracklength"
            tallies.append(t)
            names.append(f"dose-{g}-{p}")

    model = openmc.Model(geometry=geometry, settings=settings, tallies=tallies,
                         materials=openmc.Materials(distinct.values()))
    if cross_sections is not None:
        model.materials.cross_sections = str(cross_sections)
    return ShieldModel(model=model, outer_radius_cm=outer, skin_cm=float(skin_cm),
                       radii_cm=all_r, particles=particles, geometries=geometries,
                       tally_names=names)
