"""Response functions: what a fluence is converted into.

- ``"effective"``: effective dose, ICRP Publication 116, in one of the
  irradiation geometries AP, PA, LLAT, RLAT, ROT, ISO. These coefficients are
  compiled into corvex_core and read from it, so corvex and the core agree to
  the last bit.
- ``"H*(10)"``: ambient dose equivalent, ICRP Publication 74, photons
  (10 keV to 10 MeV) and neutrons (1 meV to 20 MeV).
- ``"air kerma"``: photon air kerma free in air, ICRP Publication 74
  Table A.1, 10 keV to 10 MeV.
- ``"exposure"``: photon exposure in roentgen: the collision air kerma
  E·(μen/ρ)_air (NIST SRD 126 coefficients of dry air, 4 keV to 20 MeV)
  divided by W/e = 33.97 J/C, with 1 R = 2.58e-4 C/kg (1 R of exposure is
  8.7643e-3 Gy of collision kerma).

The tables other than the effective dose come from ``corvex/data/responses.json``
(``tools/gen_responses.py``, from the data files of OpenMC's Python package).
They are interpolated log-log, as corvex_core interpolates its own tables,
and never extrapolated.
"""

from __future__ import annotations

import functools
import json
from dataclasses import dataclass
from importlib import resources

import numpy as np

__all__ = ["Response", "response", "coefficients", "RESPONSES", "GEOMETRIES"]

GEOMETRIES = ("AP", "PA", "RLAT", "LLAT", "ROT", "ISO")
W_OVER_E = 33.97          # J/C, mean energy per ion pair in dry air over e
ROENTGEN = 2.58e-4        # C/kg
GY_PER_R = W_OVER_E * ROENTGEN


@dataclass(frozen=True)
class Response:
    """A response function.

    Attributes:
        name: "effective", "H*(10)", "air kerma" or "exposure".
        geometry: irradiation geometry for the effective dose, else None.
        family: "dose" (Sv), "kerma" (Gy) or "exposure" (R): the unit family
            of the result.
    """

    name: str
    geometry: str | None
    family: str

    @property
    def label(self) -> str:
        return f"effective dose ({self.geometry})" if self.name == "effective" else self.name

    def particles(self) -> tuple[str, ...]:
        if self.name in ("effective", "H*(10)"):
            return ("photon", "neutron")
        return ("photon",)


_ALIASES = {
    "effective": "effective", "e": "effective", "dose": "effective",
    "effective dose": "effective", "icrp116": "effective",
    "h*(10)": "H*(10)", "h*10": "H*(10)", "h10": "H*(10)", "ambient": "H*(10)",
    "ambient dose equivalent": "H*(10)", "h*": "H*(10)",
    "air kerma": "air kerma", "kerma": "air kerma", "air-kerma": "air kerma",
    "exposure": "exposure", "x": "exposure",
}
RESPONSES = ("effective", "H*(10)", "air kerma", "exposure")


def response(name: str | Response = "effective", geometry: str = "AP") -> Response:
    """Parse a response name: "effective" (with a geometry), "H*(10)",
    "air kerma", "exposure" (case-insensitive, a few aliases)."""
    if isinstance(name, Response):
        return name
    key = _ALIASES.get(str(name).strip().lower())
    if key is None:
        raise ValueError(f"unknown response {name!r}: choose one of {', '.join(RESPONSES)}")
    if key == "effective":
        if geometry not in GEOMETRIES:
            raise ValueError(f"invalid geometry {geometry!r}: must be one of {', '.join(GEOMETRIES)}")
        return Response("effective", geometry, "dose")
    family = {"H*(10)": "dose", "air kerma": "kerma", "exposure": "exposure"}[key]
    return Response(key, None, family)


@functools.lru_cache(maxsize=1)
def _tables() -> dict:
    text = resources.files("corvex").joinpath("data/responses.json").read_text(encoding="utf-8")
    return json.loads(text)["responses"]


def table(name: str, particle: str) -> tuple[np.ndarray, np.ndarray, str]:
    """(energies eV, values, source) of a tabulated response."""
    t = _tables()[name][particle]
    return np.asarray(t["energy_ev"]), np.asarray(t["value"]), t["source"]


def _loglog(x: np.ndarray, xp: np.ndarray, fp: np.ndarray, label: str) -> np.ndarray:
    x = np.asarray(x, dtype=float)
    lo, hi = xp[0], xp[-1]
    bad = (x < lo) | (x > hi) | ~np.isfinite(x)
    if np.any(bad):
        e = float(np.asarray(x)[bad].flat[0])
        raise ValueError(f"energy {e:g} eV is outside the {label} table [{lo:g}, {hi:g}] eV")
    return np.exp(np.interp(np.log(x), np.log(xp), np.log(fp)))


def _effective(particle: str, geometry: str, energy_ev: np.ndarray) -> np.ndarray:
    """ICRP 116 coefficients (pSv cm²) as compiled into corvex_core.

    The core has no lookup of its own in its surface; its dose through one
    void layer is coefficient × flux × 1e-12, so dose / flux gives the
    coefficient back to rounding.
    """
    import corvex_core as cx

    void = [cx.Layer(1.0)]
    f = cx.calculate_photon_dose_rate if particle == "photon" else cx.calculate_neutron_dose_rate
    out = np.empty(len(energy_ev))
    for i, e in enumerate(energy_ev):
        r = f(void, float(e), geometry)
        out[i] = r.dose / r.flux * 1e12
    return out


def coefficients(resp: Response, particle: str, energy_ev) -> np.ndarray:
    """Fluence-to-response coefficients at the given energies.

    Units: pSv·cm² for "effective" and "H*(10)", pGy·cm² for "air kerma",
    pR·cm² for "exposure". Energies outside a table raise ValueError.
    """
    e = np.atleast_1d(np.asarray(energy_ev, dtype=float))
    if particle not in resp.particles():
        raise ValueError(f"{resp.label} is defined for {' and '.join(resp.particles())} only, "
                         f"not for {particle}s")
    if resp.name == "effective":
        return _effective(particle, resp.geometry, e)
    if resp.name == "H*(10)":
        xp, fp, _ = table("H*(10)", particle)
        return _loglog(e, xp, fp, f"{particle} H*(10)")
    if resp.name == "air kerma":
        xp, fp, _ = table("air kerma", "photon")
        return _loglog(e, xp, fp, "photon air kerma")
    xp, fp, _ = table("collision air kerma", "photon")
    return _loglog(e, xp, fp, "photon collision air kerma") / GY_PER_R
