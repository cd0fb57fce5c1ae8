"""Dose rates from absolute sources, over arrays of thicknesses and energies.

The geometry is corvex_core's: a point source at the centre of concentric
spherical layers, listed from the source outward, and the point of interest
on the outer surface of the last one. ``distance`` fills the rest of the way
with a void layer (outside the shield by default, ``gap="inside"`` puts it
between the source and the shield); the uncollided dose does not depend on
where the void is, the coupled secondary-photon dose does.

Two ways to the same numbers:

- the array path, for uncollided doses and for build-up libraries that follow
  :class:`BuildupProvider`: the macroscopic cross section of each material at
  each source energy is taken once from corvex_core (the optical thickness of
  a 1 cm layer), and every thickness is then the point kernel
  S·B·exp(-Σ Σ_l t_l)/(4πR²) times the response coefficient, evaluated with
  NumPy over all thicknesses and energies at once, in the core's own order of
  operations;
- the core path, one corvex_core call per thickness, for build-up given as a
  ``corvex_core.BuildupModel``, ``BuildupResult`` or ``InterpolationResult``
  and for the coupled neutron + secondary-photon dose.

Tests hold the array path to the core path.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Protocol, Sequence, runtime_checkable

import numpy as np
import corvex_core as cx

from . import units
from .materials import material as _material
from .responses import Response, coefficients, response as _response
from .sources import Source

__all__ = ["ShieldLayer", "layers", "dose", "dose_curve", "DoseResult", "DoseCurve",
           "BuildupProvider", "installed_buildup", "attenuation_coefficient",
           "transmission", "solve_thickness", "ThicknessSolution"]

FOUR_PI = 12.566370614359172

# Lower ends of the tables a source energy has to meet. Below them a photon
# line carries no dose that matters behind any shield (X-rays of a few keV) and
# is left out of the calculation, with the share left out reported.
_LOWER = {("effective", "photon"): 1.0e4, ("effective", "neutron"): 1.0e-3,
          ("H*(10)", "photon"): 1.0e4, ("H*(10)", "neutron"): 1.0e-3,
          ("air kerma", "photon"): 1.0e4, ("exposure", "photon"): 4.0e3}


# -- the shield ---------------------------------------------------------------
@dataclass(frozen=True)
class ShieldLayer:
    """One spherical layer: thickness in cm (None while it is being solved
    for), a ``corvex_core.Material`` or None for a void, and a name."""

    thickness_cm: float | None
    material: Any
    name: str

    def core(self, thickness_cm: float | None = None):
        t = self.thickness_cm if thickness_cm is None else thickness_cm
        return cx.Layer(float(t), self.material)

    def __str__(self) -> str:
        t = "?" if self.thickness_cm is None else f"{self.thickness_cm:g} cm"
        return f"{t} {self.name}"


def _layer(item) -> ShieldLayer:
    if isinstance(item, ShieldLayer):
        return item
    if isinstance(item, cx.Layer):
        mat = item.material
        return ShieldLayer(item.thickness, mat, "material" if mat is not None else "void")
    if isinstance(item, str):
        return _parse_layer(item)
    if isinstance(item, (tuple, list)) and len(item) == 2:
        t, m = item
        tc = None if t is None else units.length_cm(t, what="thickness")
        if isinstance(m, str):
            name = m
        elif isinstance(m, cx.Material):
            name = "material"
        elif m is None:
            name = "void"
        else:
            name = "composition"
        mat = _material(m) if not isinstance(m, dict) else _material(m, m.get("density"))
        return ShieldLayer(tc, mat, name if mat is not None else "void")
    raise TypeError(f"cannot read a layer from {item!r}: use '5 cm lead', (thickness, material) "
                    f"or corvex_core.Layer")


def _parse_layer(text: str) -> ShieldLayer:
    """'5 cm lead', '2in Steel, Stainless 304', 'concrete' (thickness to solve),
    '10 cm H2O@1.0' (formula at a density), '50 cm void'."""
    import re

    m = re.match(r"^\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s*([A-Za-zµμ]+)\s+(.+?)\s*$", text)
    if m and m.group(2).lower() in {k.lower() for k in units.LENGTH_CM}:
        thickness = units.length_cm(f"{m.group(1)} {m.group(2)}", what="thickness")
        rest = m.group(3)
    else:
        thickness, rest = None, text.strip()
    if "@" in rest:
        formula, dens = rest.split("@", 1)
        from .materials import composition
        mat = composition({formula.strip(): 1.0}, float(dens))
        return ShieldLayer(thickness, mat, rest)
    mat = _material(rest)
    return ShieldLayer(thickness, mat, rest if mat is not None else "void")


def layers(spec) -> list[ShieldLayer]:
    """Read a shield: a list of '5 cm lead' strings, (thickness, material)
    pairs or ``corvex_core.Layer`` objects (one item alone is accepted too)."""
    if isinstance(spec, (str, ShieldLayer, cx.Layer)) or (
            isinstance(spec, tuple) and len(spec) == 2 and not isinstance(spec[0], (tuple, list, str, cx.Layer))):
        spec = [spec]
    return [_layer(x) for x in spec]


# -- build-up -------------------------------------------------------------------
@runtime_checkable
class BuildupProvider(Protocol):
    """What a build-up library offers the array path (``corvex.buildup``).

    ``factor`` returns the build-up factor B for each point and source energy.
    ``optical_thickness`` has shape (n_points, n_layers, n_energies): each
    layer's optical thickness at each energy, 0 for a void; ``layers`` gives
    the layers' names and materials (their thicknesses are those of the
    points, not of the list). The result has shape (n_points, n_energies).
    """

    name: str

    def factor(self, particle: str, energy_ev: np.ndarray, layers: Sequence[ShieldLayer],
               optical_thickness: np.ndarray, response: Response) -> np.ndarray: ...


def installed_buildup() -> BuildupProvider | None:
    """The build-up library installed as ``corvex.buildup``, or None.

    A library plugs in by providing the module ``corvex.buildup`` with a
    function ``provider()`` that returns a :class:`BuildupProvider`.
    """
    import importlib

    # through sys.modules, not the package attribute: a library swapped in or
    # blocked there (tests, plug-ins) is the one that counts
    try:
        lib = importlib.import_module(f"{__package__}.buildup")
    except ImportError:
        return None
    get = getattr(lib, "provider", None)
    return get() if callable(get) else None


_CORE_BUILDUP = (cx.BuildupModel, cx.BuildupResult, cx.InterpolationResult)


def _buildup_kind(buildup):
    if buildup is None or buildup is False:
        return "none", None
    if isinstance(buildup, str) and buildup == "auto" or buildup is True:
        lib = installed_buildup()
        if lib is None:
            raise ValueError("no build-up library is installed (corvex.buildup); "
                             "pass buildup=None for the uncollided dose")
        return "provider", lib
    if isinstance(buildup, _CORE_BUILDUP):
        return "core", buildup
    if isinstance(buildup, BuildupProvider):
        return "provider", buildup
    raise TypeError("buildup must be None, 'auto', a BuildupProvider, or a corvex_core "
                    "BuildupModel, BuildupResult or InterpolationResult")


# -- results --------------------------------------------------------------------
@dataclass(frozen=True)
class DoseResult:
    """A dose rate at the point of interest.

    Attributes:
        rate: the dose rate in ``unit``, with build-up when build-up was asked
            for, else uncollided.
        uncollided: the uncollided dose rate of the source particles in
            ``unit`` (for a coupled dose: of the direct neutrons).
        unit: "uSv/h" and the like.
        response: what the rate is (``corvex.responses.Response``).
        buildup: name of the build-up applied, or None.
        distance_cm: source to point of interest.
        flux: uncollided fluence rate at the point, 1/(cm² s).
        neutron, secondary_photon: the two parts of a coupled dose, in
            ``unit`` (None otherwise).
        left_out: share of the emission rate left out because its energy lies
            below the response table (low-energy X-rays).
    """

    rate: float
    uncollided: float
    unit: str
    response: Response
    buildup: str | None
    distance_cm: float
    flux: float
    neutron: float | None = None
    secondary_photon: float | None = None
    left_out: float = 0.0

    def to_dict(self) -> dict:
        return {"rate": self.rate, "uncollided": self.uncollided, "unit": self.unit,
                "response": self.response.label, "buildup": self.buildup,
                "distance_cm": self.distance_cm, "flux_per_cm2_s": self.flux,
                "neutron": self.neutron, "secondary_photon": self.secondary_photon,
                "left_out_fraction": self.left_out}


@dataclass(frozen=True)
class DoseCurve:
    """Dose rate against the thickness of one layer (arrays of equal length)."""

    thickness_cm: np.ndarray
    rate: np.ndarray
    uncollided: np.ndarray
    unit: str
    response: Response
    buildup: str | None
    layer: str
    extra: dict = field(default_factory=dict)


# -- the engine ----------------------------------------------------------------
def _sigma(mat, particle: str, energies: np.ndarray) -> np.ndarray:
    """Macroscopic cross section (1/cm) of a material at each energy, from the
    core: the optical thickness of a 1 cm layer is Σ·1 exactly."""
    if mat is None:
        return np.zeros(len(energies))
    f = (cx.calculate_photon_uncollided_flux if particle == "photon"
         else cx.calculate_neutron_uncollided_flux)
    one = [cx.Layer(1.0, mat)]
    return np.array([f(one, float(e)).optical_thickness for e in energies])


def attenuation_coefficient(material, energy, particle: str = "photon") -> np.ndarray:
    """Linear attenuation (photons) or removal (neutrons) coefficient in 1/cm
    of a material (library name or ``corvex_core.Material``) at energies (eV,
    or strings with units); an array of the shape of ``energy``."""
    mat = _material(material)
    e = np.asarray([units.energy_ev(x, particle=particle) for x in np.ravel(energy)], dtype=float)
    return _sigma(mat, particle, e).reshape(np.shape(energy))


def transmission(material, thickness, energy, particle: str = "photon") -> np.ndarray:
    """exp(-Σ t) over a grid: the result has shape (len(thickness), len(energy))
    (an attenuation table); scalars give scalars."""
    t = np.asarray([units.length_cm(x, what="thickness") for x in np.ravel(thickness)])
    mu = np.ravel(attenuation_coefficient(material, np.ravel(energy), particle))
    out = np.exp(-np.outer(t, mu))
    if np.ndim(thickness) == 0 and np.ndim(energy) == 0:
        return float(out[0, 0])
    return out.reshape(np.shape(thickness) + np.shape(energy))


@dataclass
class _Problem:
    source: Source
    shield: list[ShieldLayer]
    vary: int | None
    distance_cm: float | None
    gap: str
    resp: Response
    coupled: bool
    energies: np.ndarray = field(init=False)
    rates: np.ndarray = field(init=False)
    left_out: float = field(init=False)

    def __post_init__(self):
        p = self.source.particle
        if self.coupled and p != "neutron":
            raise ValueError("the coupled dose needs a neutron source")
        if self.coupled and self.resp.name != "effective":
            raise ValueError("the coupled neutron + secondary-photon dose is available as "
                             "effective dose only (response='effective' with a geometry)")
        if p not in self.resp.particles():
            raise ValueError(f"{self.resp.label} is not defined for {p}s")
        lo = _LOWER[(self.resp.name, p)]
        keep = self.source.energies_ev >= lo
        if not np.any(keep):
            raise ValueError(f"every energy of {self.source.label or 'the source'} lies below "
                             f"{lo:g} eV, the lower end of the {self.resp.label} table")
        self.energies = self.source.energies_ev[keep]
        self.rates = self.source.rates[keep]
        self.left_out = float(self.source.rates[~keep].sum() / self.source.strength)
        for i, layer in enumerate(self.shield):
            if layer.thickness_cm is None and i != self.vary:
                raise ValueError(f"layer {i} ({layer.name}) has no thickness")

    def thickness_table(self, t_vary: np.ndarray) -> np.ndarray:
        """(n_points, n_layers) thicknesses in cm."""
        t = np.empty((len(t_vary), len(self.shield)))
        for i, layer in enumerate(self.shield):
            t[:, i] = t_vary if i == self.vary else layer.thickness_cm
        if np.any(t < 0) or np.any(~np.isfinite(t)):
            raise ValueError("layer thicknesses must be finite and >= 0")
        return t

    def gap_cm(self, total: np.ndarray) -> np.ndarray:
        if self.distance_cm is None:
            return np.zeros_like(total)
        gap = self.distance_cm - total
        if np.any(gap < -1e-9 * self.distance_cm):
            worst = float(total.max())
            raise ValueError(f"the shield ({worst:g} cm) is thicker than the distance "
                             f"({self.distance_cm:g} cm)")
        return np.maximum(gap, 0.0)

    def core_layers(self, thick_row: np.ndarray, gap: float) -> list:
        out = [layer.core(t) for layer, t in zip(self.shield, thick_row) if t > 0]
        if gap > 0:
            void = cx.Layer(float(gap))
            out = [void] + out if self.gap == "inside" else out + [void]
        return out


def _array_path(prob: _Problem, t_vary: np.ndarray, provider) -> tuple[np.ndarray, ...]:
    """(rate Sv/h per family base, uncollided, flux) for every thickness."""
    p = prob.source.particle
    e = prob.energies
    thick = prob.thickness_table(t_vary)
    total = thick.sum(axis=1)
    gap = prob.gap_cm(total)
    # Same summation order as the core: layers from the source outward.
    sig = {}
    for layer in prob.shield:
        key = id(layer.material)
        if key not in sig:
            sig[key] = _sigma(layer.material, p, e)
    tau = np.zeros((len(t_vary), len(e)))
    per_layer = np.empty((len(t_vary), len(prob.shield), len(e)))
    radius = np.zeros(len(t_vary))
    if prob.gap == "inside":
        radius = radius + gap
    for i, layer in enumerate(prob.shield):
        part = thick[:, i:i + 1] * sig[id(layer.material)][None, :]
        per_layer[:, i, :] = part
        tau = tau + part
        radius = radius + thick[:, i]
    if prob.gap != "inside":
        radius = radius + gap
    trans = np.exp(-tau)
    with np.errstate(divide="ignore"):
        geom = 1.0 / ((FOUR_PI * radius) * radius)
    h = coefficients(prob.resp, p, e) * 1e-12
    flux_lines = (trans * geom[:, None])                    # per source particle, B = 1
    unc = (flux_lines * h[None, :]) @ prob.rates
    flux = flux_lines @ prob.rates
    if provider is None:
        return unc * 3600.0, unc * 3600.0, flux
    b = np.asarray(provider.factor(p, e, prob.shield, per_layer, prob.resp), dtype=float)
    rate = ((flux_lines * b) * h[None, :]) @ prob.rates
    return rate * 3600.0, unc * 3600.0, flux


def _core_path(prob: _Problem, t_vary: np.ndarray, buildup) -> tuple[np.ndarray, ...]:
    """(rate, neutron part, secondary-photon part) per thickness, in base/h,
    one corvex_core call per thickness (per energy where the core needs one)."""
    p = prob.source.particle
    thick = prob.thickness_table(t_vary)
    gaps = prob.gap_cm(thick.sum(axis=1))
    rate = np.empty(len(t_vary))
    neut = np.full(len(t_vary), np.nan)
    sec = np.full(len(t_vary), np.nan)
    strength = float(prob.rates.sum())
    w = prob.rates / strength
    if prob.coupled:
        srcs = [cx.Source("neutron", float(x)) for x in prob.energies]
    elif prob.resp.name == "effective":
        src = (cx.Source(p, float(prob.energies[0])) if len(prob.energies) == 1 else
               cx.Source(p, [(float(x), float(y)) for x, y in zip(prob.energies, w)]))
    else:
        srcs = [cx.Source(p, float(x)) for x in prob.energies]
        h = coefficients(prob.resp, p, prob.energies) * 1e-12
    geometry = prob.resp.geometry
    for k in range(len(t_vary)):
        lay = prob.core_layers(thick[k], gaps[k])
        if prob.coupled:
            n = g = 0.0
            for s, wi in zip(srcs, w):
                r = cx.calculate_secondary_photon_dose(lay, s, geometry, buildup)
                n += wi * r.neutron_dose
                g += wi * r.secondary_photon_dose
            neut[k], sec[k] = n * strength * 3600.0, g * strength * 3600.0
            rate[k] = neut[k] + sec[k]
        elif prob.resp.name == "effective":
            rate[k] = cx.calculate_dose(lay, src, geometry, buildup).dose * strength * 3600.0
        else:
            rate[k] = sum(cx.calculate_flux(lay, s, buildup).flux * hi * ri
                          for s, hi, ri in zip(srcs, h, prob.rates)) * 3600.0
    return rate, neut, sec


def _default_unit(resp: Response) -> str:
    return {"dose": "uSv/h", "kerma": "uGy/h", "exposure": "mR/h"}[resp.family]


def _prepare(source, shield, vary, distance, response, geometry, gap, coupled):
    if not isinstance(source, Source):
        raise TypeError("source must be a corvex.Source (Source.from_nuclide, Source.dt, ...)")
    if gap not in ("inside", "outside"):
        raise ValueError("gap must be 'inside' or 'outside'")
    resp = _response(response, geometry)
    dist = None if distance is None else units.length_cm(distance, what="distance")
    return _Problem(source, layers(shield), vary, dist, gap, resp, bool(coupled))


def _unit_for(resp: Response, unit: str | None) -> units.DoseUnit:
    u = units.dose_unit(unit or _default_unit(resp))
    if u.family != resp.family:
        raise ValueError(f"unit {u.text} measures {u.family}, but {resp.label} is {resp.family}")
    return u


def dose_curve(source: Source, shield, vary: int, thickness, *, distance=None,
               response="effective", geometry: str = "AP", buildup=None, unit: str | None = None,
               gap: str = "outside", coupled: bool = False) -> DoseCurve:
    """Dose rate against the thickness of layer ``vary`` of ``shield``.

    ``thickness`` is an array of thicknesses in cm (or a list of strings with
    units); the other layers keep theirs. Uncollided doses and doses with a
    :class:`BuildupProvider` are evaluated for all thicknesses at once; a
    core build-up object or ``coupled=True`` calls the core per thickness.
    """
    prob = _prepare(source, shield, vary, distance, response, geometry, gap, coupled)
    t = np.asarray([units.length_cm(x, what="thickness") for x in np.ravel(thickness)], dtype=float)
    u = _unit_for(prob.resp, unit)
    kind, obj = _buildup_kind(buildup)
    rate_b, unc, _flux = _array_path(prob, t, obj if kind == "provider" else None)
    extra = {}
    if kind == "core" or prob.coupled:
        rate_b, neut, sec = _core_path(prob, t, obj if kind == "core" else None)
        if prob.coupled:
            extra = {"neutron": neut * u.per_base, "secondary_photon": sec * u.per_base}
    return DoseCurve(t, rate_b * u.per_base, unc * u.per_base, u.text, prob.resp,
                     _buildup_name(kind, obj), prob.shield[vary].name, extra)


def _buildup_name(kind, obj) -> str | None:
    if kind == "none":
        return None
    if kind == "provider":
        return getattr(obj, "name", type(obj).__name__)
    return type(obj).__name__


def dose(source: Source, shield=(), distance=None, *, response="effective", geometry: str = "AP",
         buildup=None, unit: str | None = None, gap: str = "outside",
         coupled: bool = False) -> DoseResult:
    """The dose rate of ``source`` behind ``shield`` at ``distance``.

    Args:
        source: a :class:`corvex.Source` (absolute rates).
        shield: layers from the source outward: '5 cm lead', (thickness,
            material) or ``corvex_core.Layer``; may be empty.
        distance: source to point of interest ('1 m', or cm); default: the
            outer surface of the shield.
        response: "effective" (ICRP 116, with ``geometry``), "H*(10)",
            "air kerma" or "exposure".
        buildup: None (uncollided), "auto" (the installed library), a
            :class:`BuildupProvider`, or a corvex_core build-up object.
        unit: dose-rate unit of the result (default uSv/h, uGy/h or mR/h).
        gap: where the void up to ``distance`` goes, "outside" or "inside".
        coupled: neutron source only: add the secondary photons made in the
            shield (effective dose).
    """
    prob = _prepare(source, shield, None, distance, response, geometry, gap, coupled)
    u = _unit_for(prob.resp, unit)
    kind, obj = _buildup_kind(buildup)
    t0 = np.zeros(1)
    rate, unc, flux = _array_path(prob, t0, obj if kind == "provider" else None)
    neut = sec = None
    if kind == "core" or prob.coupled:
        rate, n_, s_ = _core_path(prob, t0, obj if kind == "core" else None)
        if prob.coupled:
            neut, sec = float(n_[0] * u.per_base), float(s_[0] * u.per_base)
    total = sum(x.thickness_cm for x in prob.shield)
    dist = prob.distance_cm if prob.distance_cm is not None else total
    return DoseResult(float(rate[0] * u.per_base), float(unc[0] * u.per_base), u.text, prob.resp,
                      _buildup_name(kind, obj), float(dist), float(flux[0]), neut, sec,
                      prob.left_out)


# -- solving for a thickness ------------------------------------------------------
@dataclass(frozen=True)
class ThicknessSolution:
    """The thickness of layer ``vary`` that brings the dose rate to the target.

    Attributes:
        thickness_cm: the solution (0 when the rest of the shield already
            meets the target).
        rate: dose rate at the solution, in ``unit``.
        target: the target, in ``unit``.
        unit: the dose-rate unit.
        evaluations: dose evaluations spent.
    """

    thickness_cm: float
    rate: float
    target: float
    unit: str
    evaluations: int


def _brent(f, a: float, b: float, fa: float, fb: float, xtol: float, maxiter: int = 100) -> float:
    """Brent's method for a root of f in [a, b] with f(a), f(b) of opposite sign."""
    if fa == 0:
        return a
    if fb == 0:
        return b
    c, fc = a, fa
    d = e = b - a
    for _ in range(maxiter):
        if fb * fc > 0:
            c, fc = a, fa
            d = e = b - a
        if abs(fc) < abs(fb):
            a, b, c = b, c, b
            fa, fb, fc = fb, fc, fb
        tol = 2 * np.finfo(float).eps * abs(b) + 0.5 * xtol
        m = 0.5 * (c - b)
        if abs(m) <= tol or fb == 0:
            return b
        if abs(e) >= tol and abs(fa) > abs(fb):
            s = fb / fa
            if a == c:
                p, q = 2 * m * s, 1 - s
            else:
                q, r = fa / fc, fb / fc
                p = s * (2 * m * q * (q - r) - (b - a) * (r - 1))
                q = (q - 1) * (r - 1) * (s - 1)
            if p > 0:
                q = -q
            p = abs(p)
            if 2 * p < min(3 * m * q - abs(tol * q), abs(e * q)):
                e, d = d, p / q
            else:
                d = e = m
        else:
            d = e = m
        a, fa = b, fb
        b += d if abs(d) > tol else math.copysign(tol, m)
        fb = f(b)
    return b


def solve_thickness(source: Source, shield, vary: int, target, *, distance=None,
                    response="effective", geometry: str = "AP", buildup=None,
                    gap: str = "outside", coupled: bool = False, rtol: float = 1e-6,
                    max_thickness="100 m") -> ThicknessSolution:
    """Thickness of layer ``vary`` for which the dose rate equals ``target``.

    ``target`` is a dose rate with its unit ('10 uSv/h', '2 mrem/h', or Sv/h
    for a plain number). The root of ln D(t) - ln D_target is bracketed and
    found with Brent's method to a relative tolerance ``rtol`` in thickness.
    Cases that need the core per evaluation (core build-up objects, coupled
    doses) start from the uncollided solution, which the array path finds at
    little cost and which lies close by.
    """
    prob = _prepare(source, shield, vary, distance, response, geometry, gap, coupled)
    value, u = units.parse_dose_rate(target, prob.resp.family)
    if u.family != prob.resp.family:
        raise ValueError(f"target {target!r} measures {u.family}, but {prob.resp.label} is "
                         f"{prob.resp.family}")
    if not value > 0:
        raise ValueError(f"target dose rate must be > 0, got {target!r}")
    kind, obj = _buildup_kind(buildup)
    t_max = units.length_cm(max_thickness, what="max_thickness")
    if prob.distance_cm is not None:
        fixed = sum(x.thickness_cm for i, x in enumerate(prob.shield) if i != vary)
        t_max = min(t_max, prob.distance_cm - fixed)
    count = [0]

    def rate_fast(t: float) -> float:
        count[0] += 1
        return float(_array_path(prob, np.array([t]), obj if kind == "provider" else None)[0][0])

    if kind == "core" or prob.coupled:
        def rate(t: float) -> float:
            count[0] += 1
            return float(_core_path(prob, np.array([t]), obj if kind == "core" else None)[0][0])
    else:
        rate = rate_fast
    ln_target = math.log(value)

    def f(t: float) -> float:
        r = rate(t)
        return (math.log(r) if r > 0 else -745.0) - ln_target

    f0 = f(0.0)
    if f0 <= 0:
        return ThicknessSolution(0.0, math.exp(f0 + ln_target) * u.per_base, value * u.per_base,
                                 u.text, count[0])
    # Bracket: from a seed, step outward geometrically until the sign changes.
    if rate is not rate_fast:
        seed = solve_thickness(source, shield, vary, value, distance=distance, response=response,
                               geometry=geometry, buildup=None, gap=gap, coupled=False,
                               rtol=1e-3, max_thickness=max_thickness).thickness_cm
        seed = max(seed, 1e-3)
    else:
        seed = 1.0
    lo, flo = 0.0, f0
    fs = f(min(seed, t_max))
    if fs > 0:
        lo, flo, hi, fhi = min(seed, t_max), fs, None, None
        step = 1.25 if rate is not rate_fast else 2.0
        t = lo
        while True:
            if t >= t_max:
                raise ValueError(f"the target {target} is not reached within {t_max:g} cm "
                                 f"of {prob.shield[vary].name}")
            t = min(t * step + 0.1, t_max)
            ft = f(t)
            if ft <= 0:
                hi, fhi = t, ft
                break
            lo, flo = t, ft
    else:
        hi, fhi = min(seed, t_max), fs
        t = hi
        while True:
            t = t / 1.25
            if t < 1e-6:
                lo, flo = 0.0, f0
                break
            ft = f(t)
            if ft > 0:
                lo, flo = t, ft
                break
            hi, fhi = t, ft
    root = _brent(f, lo, hi, flo, fhi, xtol=rtol * hi)
    return ThicknessSolution(float(root), math.exp(f(root) + ln_target) * u.per_base,
                             value * u.per_base, u.text, count[0])
