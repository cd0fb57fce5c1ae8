"""Photon build-up factors of corvex's own library, computed with OpenMC.

The factors are point-isotropic, infinite-medium build-up factors: the ratio
of a response of the whole photon field (uncollided + scattered, fluorescence
and bremsstrahlung included) to the response of the uncollided field, at a
depth of ``mfp`` mean free paths from a point isotropic source of energy E in
an unbounded medium. The mean free path is 1/mu with mu from corvex_core,
coherent scattering included: the same mu the point kernel attenuates with,
so ``B * exp(-mu t)`` needs no correction. They were computed by
``tools/gen_buildup.py`` (one OpenMC run per material and energy, the same
evaluated photon data as the compiled tables) and fitted with the
geometric-progression (GP) form

    B(x) = 1 + (b - 1)(K^x - 1)/(K - 1)        (B = 1 + (b - 1) x if K = 1)
    K(x) = c x^a + d (tanh(x/X - 2) - tanh(-2)) / (1 - tanh(-2))

per material, energy and response. ``library.json.gz`` beside this file holds
the coefficients, the fit residuals, the Monte Carlo factors with their
standard deviations, and the provenance (which cases are covered).

Responses: ``"flux"``, ``"effective"`` (ICRP 116, with a geometry: AP, PA,
LLAT, RLAT, ROT, ISO), ``"H*(10)"``, ``"air kerma"``, ``"exposure"``.

Rules
-----
* Energy: between the library's energies, ln(B - 1) is interpolated
  linearly in ln E at the same depth (linear in B where B - 1 is not
  positive at both ends). Outside the energies covered, the factor at the
  nearest one is used, with a :class:`BuildupWarning`.
* Depth: 0 <= mfp. Beyond the deepest depth that entered a fit (40 mfp in
  the shipped library), B continues as a power law of x with the GP's
  logarithmic slope at that depth (between 0 and 3), with a
  :class:`BuildupWarning`. Beyond
  100 mfp the factor at 100 mfp is used without a warning: the line is
  attenuated by more than 1e-43 there.
* Materials: a library name (``"water"``, ``"concrete"``, ``"lead"`` ...,
  or any name or alias of ``corvex.material`` that resolves to a library
  material), or a ``corvex_core.Material``, matched by composition (density
  does not enter: in mean free paths the factor does not depend on it). A
  material the library does not hold takes the library material nearest in
  effective atomic number, with a :class:`BuildupWarning` naming it.
* Several layers (``provider(rule=...)``):

  - ``"last"`` (default): the factor of the outermost material layer at the
    total optical thickness. Right when the last layer is a few mean free
    paths thick or more: the spectrum at the point is that layer's.
  - ``"broder"``: B = B_1(T_1) + sum_{n>=2} [B_n(T_n) - B_n(T_{n-1})], T_n
    the optical thickness from the source to the outer side of layer n and
    B_n the factor of layer n's material: each layer adds the build-up that
    its own material would add over its optical depth.
  - ``"max"``: the largest of the layers' factors at the total optical
    thickness, a bound for mixed shields whose order is not known.

  Void layers attenuate nothing and are skipped by every rule.
* Medium: ``"infinite"`` (default) or ``"finite"``, the factor at the outer
  surface of a sphere of the material around the source with vacuum beyond
  (nothing scatters back from outside it): the infinite-medium factor times
  the ratio of the two from analog runs at 1-10 mfp and 50 keV-10 MeV,
  interpolated linearly in depth (1 at the source) and in ln E, held beyond
  (with a :class:`BuildupWarning` past 10 mfp). With several layers the rule
  combines infinite-medium factors and the outermost material's ratio at the
  total optical thickness applies.
"""

from __future__ import annotations

import functools
import json
import math
import re
import warnings
from dataclasses import dataclass
from importlib import resources
from typing import Sequence

import numpy as np

__all__ = ["factor", "gp", "provider", "Provider", "BuildupWarning", "library",
           "materials", "RULES", "MEDIA", "response_key"]

RULES = ("last", "broder", "max")
MEDIA = ("infinite", "finite")
X_CAP = 100.0
_TANH2 = math.tanh(-2.0)
_GEOMETRIES = ("AP", "PA", "LLAT", "RLAT", "ROT", "ISO")
# compendium names of the library's materials
_COMPENDIUM = {"water": "water", "concrete": "concrete", "iron": "iron", "lead": "lead",
               "tungsten": "tungsten", "aluminium": "aluminium",
               "polyethylene": "polyethylene", "air": "air"}


class BuildupWarning(UserWarning):
    """A build-up factor outside what the library covers: another material,
    energy or depth stands in."""


def gp(x, b, c, a, X, d):
    """The geometric-progression build-up factor at ``x`` mean free paths
    (arrays broadcast)."""
    x = np.asarray(x, dtype=float)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        k = c * np.power(x, a) + d * (np.tanh(x / X - 2.0) - _TANH2) / (1.0 - _TANH2)
        near = np.abs(k - 1.0) < 1e-6
        kk = np.where(near, 2.0, k)
        g = np.where(near, x, (np.power(kk, x) - 1.0) / (kk - 1.0))
    out = 1.0 + (b - 1.0) * g
    return np.where(x > 0, out, 1.0)


@functools.lru_cache(maxsize=1)
def library() -> dict:
    """The library as stored (coefficients, Monte Carlo factors, provenance)."""
    import gzip

    data = resources.files("corvex.buildup").joinpath("library.json.gz").read_bytes()
    return json.loads(gzip.decompress(data).decode("utf-8"))


def materials() -> list[str]:
    """Names of the materials the library holds."""
    return list(library()["materials"])


def response_key(response="effective", geometry: str = "AP") -> str:
    """The library's key of a response: a ``corvex.responses.Response``, or a
    name ("flux", "effective", "H*(10)", "air kerma", "exposure", aliases as
    in ``corvex.response``) with the geometry of the effective dose."""
    if response is None or (isinstance(response, str) and response.strip().lower() == "flux"):
        return "flux"
    from ..responses import response as parse

    r = parse(response, geometry)
    return f"effective-{r.geometry}" if r.name == "effective" else r.name


# -- materials ------------------------------------------------------------------------
@functools.lru_cache(maxsize=1)
def _fingerprints() -> dict[str, dict[str, float]]:
    from ..materials import material as corvex_material

    return {m: corvex_material(_COMPENDIUM.get(m, m)).nuclide_mass_fractions()
            for m in materials()}


def _same(a: dict, b: dict) -> bool:
    keys = set(a) | set(b)
    return all(abs(a.get(k, 0.0) - b.get(k, 0.0)) < 1e-6 for k in keys)


def _z_eff(fractions: dict[str, float]) -> float:
    """Effective atomic number for photon interactions: the Z^2.94 mean
    weighted by each element's share of the electrons."""
    from ..materials import SYMBOLS

    num = den = 0.0
    for nuc, w in fractions.items():
        m = re.match(r"([A-Z][a-z]?)(\d*)", nuc)
        if m is None or m.group(1) not in SYMBOLS:
            continue
        z = SYMBOLS.index(m.group(1)) + 1
        a = float(m.group(2)) if m.group(2) else 2.0 * z
        electrons = w * z / a
        num += electrons * z ** 2.94
        den += electrons
    return (num / den) ** (1 / 2.94) if den > 0 else 0.0


@functools.lru_cache(maxsize=1)
def _library_z() -> dict[str, float]:
    return {m: _z_eff(f) for m, f in _fingerprints().items()}


def _resolve(material) -> str:
    """Library material for a name or a ``corvex_core.Material``."""
    import corvex_core as cx

    if isinstance(material, str):
        key = material.strip().lower()
        if key in library()["materials"]:
            return key
        from ..materials import material as corvex_material

        material = corvex_material(material)
        if material is None:
            raise ValueError("a void has no build-up factor")
    if not isinstance(material, cx.Material):
        raise TypeError("material must be a library name or a corvex_core.Material")
    return _match(tuple(sorted(material.nuclide_mass_fractions().items())))


@functools.lru_cache(maxsize=256)
def _match(fractions: tuple) -> str:
    f = dict(fractions)
    for name, ref in _fingerprints().items():
        if _same(f, ref):
            return name
    z = _z_eff(f)
    zs = _library_z()
    near = min(zs, key=lambda m: abs(math.log(zs[m] / z)))
    warnings.warn(f"no build-up factors for this material (effective Z {z:.3g}): "
                  f"{near}'s (effective Z {zs[near]:.3g}) stand in", BuildupWarning,
                  stacklevel=4)
    return near


# -- evaluation ---------------------------------------------------------------------------
@dataclass(frozen=True)
class _Table:
    energies: np.ndarray      # eV, ascending
    coeffs: np.ndarray        # (n_energies, 5): b, c, a, X, d (NaN where missing)
    x_max: np.ndarray         # deepest depth fitted, per energy


@functools.lru_cache(maxsize=256)
def _table(material: str, key: str) -> _Table:
    entry = library()["materials"][material]
    if key not in entry["fits"]:
        raise ValueError(f"no build-up factors for the response {key!r}; the library has "
                         f"{', '.join(entry['fits'])}")
    e, rows, xm = [], [], []
    for energy, fit in zip(entry["energies_mev"], entry["fits"][key]):
        if fit is None:
            continue
        e.append(energy * 1e6)
        rows.append([fit["b"], fit["c"], fit["a"], fit["X"], fit["d"]])
        xm.append(fit["x_max"])
    if not e:
        raise ValueError(f"no build-up factors for {material} and the response {key!r}")
    return _Table(np.asarray(e), np.asarray(rows, float), np.asarray(xm, float))


def _gp_held(x: np.ndarray, coeffs: np.ndarray, x_max: np.ndarray) -> np.ndarray:
    """The GP form up to the deepest fitted depth; beyond it a power law in x
    with the GP's own logarithmic slope at x_max (held between 0 and 3). A GP
    fit does not extrapolate safely: fitted to the first ten mean free paths,
    its K can run away or turn down further out."""
    c = [coeffs[:, i] for i in range(5)]
    b = gp(x, *c)
    b_m = gp(x_max, *c)
    slope = np.log(gp(x_max * 1.01, *c) / b_m) / math.log(1.01)
    slope = np.clip(np.nan_to_num(slope, nan=1.0), 0.0, 3.0)
    with np.errstate(divide="ignore", invalid="ignore"):
        held = b_m * np.power(np.maximum(x, 1e-300) / x_max, slope)
    return np.where(x > x_max, held, b)


def _evaluate(table: _Table, energy_ev: np.ndarray, x: np.ndarray, label: str) -> np.ndarray:
    """B for energies (n_e,) and depths (..., n_e), one pass over all lines."""
    e = np.asarray(energy_ev, dtype=float)
    x = np.asarray(x, dtype=float)
    if np.any(x < 0) or not np.all(np.isfinite(x)):
        raise ValueError("depths in mean free paths must be finite and >= 0")
    grid = table.energies
    # Past X_CAP mfp the transmission (< 4e-44) leaves nothing of a line:
    # evaluate there, quietly (K^x would overflow further out).
    seen = np.broadcast_to(x, np.broadcast_shapes(x.shape, e.shape)) <= X_CAP
    x = np.minimum(x, X_CAP)
    outside = ((e < grid[0]) | (e > grid[-1])) & np.any(seen.reshape(-1, len(e)), axis=0)
    if np.any(outside):
        warnings.warn(f"{label}: energies outside {grid[0] / 1e6:g}-{grid[-1] / 1e6:g} MeV "
                      f"take the factor of the nearest library energy", BuildupWarning,
                      stacklevel=4)
    ec = np.clip(e, grid[0], grid[-1])
    if len(grid) == 1:
        lo = hi = np.zeros(len(ec), dtype=int)
    else:
        hi = np.clip(np.searchsorted(grid, ec, side="left"), 1, len(grid) - 1)
        lo = hi - 1
    c_lo, c_hi = table.coeffs[lo], table.coeffs[hi]           # (n_e, 5)
    deep = (x > np.maximum(table.x_max[lo], table.x_max[hi]) * (1 + 1e-9)) & seen
    if np.any(deep):
        warnings.warn(f"{label}: depths beyond {float(np.min(table.x_max)):g} mfp lie "
                      f"beyond the fitted range; the GP form is extrapolated", BuildupWarning,
                      stacklevel=4)
    b_lo = _gp_held(x, c_lo, table.x_max[lo])
    b_hi = _gp_held(x, c_hi, table.x_max[hi])
    with np.errstate(divide="ignore", invalid="ignore"):
        span = np.log(grid[hi] / grid[lo])
        t = np.where(span > 0, np.log(ec / grid[lo]) / np.where(span > 0, span, 1.0), 0.0)
        pos = (b_lo > 1.0) & (b_hi > 1.0)
        loglog = 1.0 + np.exp(np.log(np.where(pos, b_lo - 1.0, 1.0)) * (1 - t)
                              + np.log(np.where(pos, b_hi - 1.0, 1.0)) * t)
        lin = b_lo * (1 - t) + b_hi * t
    return np.where(pos, loglog, lin)


@dataclass(frozen=True)
class _Ratios:
    energies: np.ndarray      # eV, ascending
    depths: np.ndarray        # mfp, ascending, with 0 (ratio 1) first
    ratio: np.ndarray         # (n_energies, n_depths)


@functools.lru_cache(maxsize=256)
def _ratios(material: str, key: str) -> _Ratios:
    fin = library()["materials"][material].get("finite")
    rows = [] if fin is None else [
        (e * 1e6, r) for e, r in zip(fin["energies_mev"], fin["ratio"].get(key, []))
        if r is not None]
    if not rows:
        raise ValueError(f"no finite-sphere build-up factors for {material} and the "
                         f"response {key!r}")
    depths = np.concatenate([[0.0], np.asarray(fin["depths_mfp"], float)])
    ratio = np.asarray([[1.0] + list(r) for _, r in rows], float)
    return _Ratios(np.asarray([e for e, _ in rows]), depths, ratio)


def _finite_ratio(table: _Ratios, energy_ev: np.ndarray, x: np.ndarray,
                  label: str) -> np.ndarray:
    """Finite-sphere / infinite-medium ratio: linear in depth from 1 at the
    source to the deepest finite-sphere run, held beyond it (with a warning);
    linear in ln E, held at the nearest energy outside the runs' energies."""
    e = np.clip(np.asarray(energy_ev, float), table.energies[0], table.energies[-1])
    x = np.asarray(x, float)
    if np.any(x > table.depths[-1] * (1 + 1e-9)):
        warnings.warn(f"{label}: finite-sphere ratios beyond {table.depths[-1]:g} mfp are "
                      f"held at their value there", BuildupWarning, stacklevel=4)
    le = np.log(table.energies)
    # ratio at each depth, interpolated in ln E to every line: (n_e, n_depths)
    at_e = np.stack([np.interp(np.log(e), le, table.ratio[:, j])
                     for j in range(len(table.depths))], axis=-1)
    xb = np.broadcast_to(np.minimum(x, table.depths[-1]), np.broadcast_shapes(x.shape, e.shape))
    flat = xb.reshape(-1, len(e))
    out = np.empty_like(flat)
    for i in range(len(e)):
        out[:, i] = np.interp(flat[:, i], table.depths, at_e[i])
    return out.reshape(xb.shape)


def _medium(medium: str) -> str:
    if medium not in MEDIA:
        raise ValueError(f"unknown medium {medium!r}: choose one of {', '.join(MEDIA)}")
    return medium


def factor(material, energy, mfp, response="effective", geometry: str = "AP",
           medium: str = "infinite"):
    """Build-up factor B of ``material`` for photons of ``energy`` (eV, or a
    string with a unit such as "662 keV") at ``mfp`` mean free paths.

    ``energy`` and ``mfp`` broadcast against each other; scalars give a float.
    ``response``: "flux", "effective" (with ``geometry``), "H*(10)",
    "air kerma" or "exposure". ``medium``: "infinite" (the point inside an
    unbounded medium) or "finite" (the outer surface of a sphere of the
    material around the source, vacuum beyond).
    """
    from .. import units

    key = response_key(response, geometry)
    _medium(medium)
    name = _resolve(material)
    if isinstance(energy, str):
        e = np.asarray(units.energy_ev(energy, particle="photon"), dtype=float)
    else:
        e = np.asarray([units.energy_ev(str(v) if isinstance(v, str) else float(v),
                                        particle="photon") for v in np.ravel(energy)],
                       dtype=float).reshape(np.shape(energy))
    e_b, x_b = np.broadcast_arrays(e, np.asarray(mfp, dtype=float))
    flat_e = e_b.ravel()
    out = _evaluate(_table(name, key), flat_e, x_b.ravel(), f"{name}, {key}")
    if medium == "finite":
        out = out * _finite_ratio(_ratios(name, key), flat_e, x_b.ravel(), f"{name}, {key}")
    out = np.asarray(out).reshape(e_b.shape)
    return float(out) if out.ndim == 0 else out


# -- the calculation hook -----------------------------------------------------------------
class Provider:
    """Build-up for ``corvex.dose`` and friends (``buildup=provider()``): the
    library's factors for each photon line, with a multilayer rule."""

    def __init__(self, rule: str = "last", medium: str = "infinite"):
        if rule not in RULES:
            raise ValueError(f"unknown multilayer rule {rule!r}: choose one of {', '.join(RULES)}")
        self.rule = rule
        self.medium = _medium(medium)
        extra = ", finite-sphere factors" if medium == "finite" else ""
        self.name = f"corvex OpenMC build-up library (GP fits, {rule}-layer rule{extra})"

    def __repr__(self) -> str:
        extra = f", medium={self.medium!r}" if self.medium != "infinite" else ""
        return f"corvex.buildup.Provider(rule={self.rule!r}{extra})"

    def factor(self, particle: str, energy_ev: np.ndarray, layers: Sequence,
               optical_thickness: np.ndarray, response) -> np.ndarray:
        """B with shape (n_points, n_energies); see ``corvex.calc.BuildupProvider``."""
        e = np.asarray(energy_ev, dtype=float)
        tau = np.asarray(optical_thickness, dtype=float)       # (n_points, n_layers, n_e)
        n_points = tau.shape[0]
        if particle != "photon":
            return np.ones((n_points, len(e)))
        key = response_key(response)
        mats = [(i, layer.material) for i, layer in enumerate(layers)
                if layer.material is not None]
        if not mats:
            return np.ones((n_points, len(e)))
        names = {}
        for i, m in mats:
            names[i] = _resolve(m)

        def b_of(i, x):
            return _evaluate(_table(names[i], key), e, x, f"{names[i]}, {key}")

        total = tau.sum(axis=1)                                 # (n_points, n_e)
        out = self._infinite(b_of, mats, tau, total)
        if self.medium == "finite":
            # the detector sits outside the outermost layer: nothing scatters
            # back from beyond it, whatever rule combined the layers
            last = names[mats[-1][0]]
            out = out * _finite_ratio(_ratios(last, key), e, total, f"{last}, {key}")
        return out

    def _infinite(self, b_of, mats, tau, total):
        if self.rule == "last" or len(mats) == 1:
            return b_of(mats[-1][0], total)
        if self.rule == "max":
            return np.max([b_of(i, total) for i, _ in mats], axis=0)
        # Broder: from the source outward, each layer adds its own build-up
        cum = np.cumsum(tau, axis=1)                            # T_n, (n_points, n_layers, n_e)
        first = mats[0][0]
        out = b_of(first, cum[:, first, :])
        for i, _ in mats[1:]:
            before = cum[:, i - 1, :] if i > 0 else np.zeros_like(total)
            out = out + b_of(i, cum[:, i, :]) - b_of(i, before)
        return out


def provider(rule: str = "last", medium: str = "infinite") -> Provider:
    """The library as a ``corvex.calc.BuildupProvider`` (what ``buildup="auto"``
    and the command line use), with the multilayer rule ``rule`` and the
    medium's factors ("infinite", or "finite": vacuum beyond the shield)."""
    return Provider(rule, medium)
