"""Quantities with units at the boundary of corvex.

Everything inside corvex and corvex_core works in fixed units: lengths in cm,
energies in eV, activities in Bq, times in s, emission rates in particles per
second, dose rates in Sv/h. This module turns what a user types into those
numbers:

- a string with a unit: ``"5 cm"``, ``"2in"``, ``"14.1 MeV"``, ``"1 Ci"``,
  ``"10 uSv/h"`` (``u``, ``µ`` and ``μ`` all mean micro);
- a plain number, which keeps corvex_core's unit for that kind (cm, eV, Bq,
  s, Sv/h);
- a quantity object of a units library (anything with ``.to(unit)`` and
  ``.magnitude``, such as a ``pint.Quantity``), converted by that library.

Plain numbers that are probably in another unit are caught: a photon energy
below 1 keV given as a bare number raises :class:`UnitError` naming MeV, and a
bare thickness above 10 m warns with :class:`UnitWarning` naming mm.
"""

from __future__ import annotations

import math
import re
import warnings
from dataclasses import dataclass

__all__ = [
    "UnitError", "UnitWarning", "length_cm", "energy_ev", "activity_bq", "time_s",
    "rate_per_s", "mass_g", "DoseUnit", "dose_unit", "format_quantity",
]


class UnitError(ValueError):
    """A quantity that cannot be read, or is probably in the wrong unit."""


class UnitWarning(UserWarning):
    """A plain number that is unusual in corvex's unit for its kind."""


_MICRO = ("u", "µ", "μ")


def _with_prefixes(base: str, factor: float, prefixes: dict[str, float]) -> dict[str, float]:
    out = {base: factor}
    for p, f in prefixes.items():
        if p == "u":
            for m in _MICRO:
                out[m + base] = factor * f
        else:
            out[p + base] = factor * f
    return out


_SI = {"p": 1e-12, "n": 1e-9, "u": 1e-6, "m": 1e-3, "k": 1e3, "M": 1e6, "G": 1e9,
       "T": 1e12, "P": 1e15}

LENGTH_CM = {"nm": 1e-7, "mm": 0.1, "cm": 1.0, "m": 100.0, "km": 1e5, "in": 2.54,
             "inch": 2.54, "inches": 2.54, "ft": 30.48, "foot": 30.48, "feet": 30.48}
for _m in _MICRO:
    LENGTH_CM[_m + "m"] = 1e-4

# Energies are read without regard to case: "mev" is how MeV is often typed,
# and nobody shields milli-electronvolt photons.
ENERGY_EV = {"ev": 1.0, "kev": 1e3, "mev": 1e6, "gev": 1e9}

ACTIVITY_BQ = {}
ACTIVITY_BQ.update(_with_prefixes("Bq", 1.0, {k: v for k, v in _SI.items() if k != "p"}))
ACTIVITY_BQ.update(_with_prefixes("Ci", 3.7e10, {k: v for k, v in _SI.items()
                                                 if k in ("p", "n", "u", "m", "k")}))
ACTIVITY_BQ.update({"bq": 1.0, "ci": 3.7e10, "dps": 1.0})

# Years are Julian years (365.25 d), the convention of the decay evaluations.
TIME_S = {"ns": 1e-9, "ms": 1e-3, "s": 1.0, "sec": 1.0, "min": 60.0, "h": 3600.0,
          "hr": 3600.0, "hour": 3600.0, "hours": 3600.0, "d": 86400.0, "day": 86400.0,
          "days": 86400.0, "wk": 604800.0, "week": 604800.0, "weeks": 604800.0,
          "y": 3.15576e7, "yr": 3.15576e7, "a": 3.15576e7, "year": 3.15576e7,
          "years": 3.15576e7}
for _m in _MICRO:
    TIME_S[_m + "s"] = 1e-6

MASS_G = {"g": 1.0, "mg": 1e-3, "kg": 1e3, "ng": 1e-9}
for _m in _MICRO:
    MASS_G[_m + "g"] = 1e-6

_NUMBER = re.compile(r"^\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s*(.*?)\s*$")


def _split(text: str) -> tuple[float, str]:
    m = _NUMBER.match(text)
    if not m:
        raise UnitError(f"cannot read a number with a unit from {text!r}")
    return float(m.group(1)), m.group(2)


def _from_library(value, unit: str):
    """A units-library quantity (pint and the like), converted by that library."""
    if hasattr(value, "to") and hasattr(value, "magnitude"):
        try:
            return float(value.to(unit).magnitude)
        except Exception as exc:
            raise UnitError(f"cannot convert {value} to {unit}: {exc}") from exc
    return None


def _plain(value) -> float | None:
    if isinstance(value, bool):
        raise UnitError(f"expected a number or a quantity with a unit, got {value!r}")
    if isinstance(value, (int, float)):
        return float(value)
    try:
        import numpy as np
        if isinstance(value, np.generic):
            return float(value)
    except ImportError:  # numpy is a dependency; this only keeps the module importable
        pass
    return None


def _lookup(unit: str, table: dict[str, float], kind: str, fold: bool = False) -> float:
    key = unit.lower() if fold else unit
    if key in table:
        return table[key]
    if not fold and unit.lower() in {k.lower() for k in table}:
        near = [k for k in table if k.lower() == unit.lower()]
        raise UnitError(f"unknown {kind} unit {unit!r}; did you mean {' or '.join(map(repr, near))}?")
    raise UnitError(f"unknown {kind} unit {unit!r}; known: {', '.join(sorted(table))}")


def length_cm(value, *, what: str = "length") -> float:
    """A length in cm. Plain numbers are cm; above 10 m they warn (mm?)."""
    v = _plain(value)
    if v is not None:
        if v > 1000.0:
            warnings.warn(f"{what} {v:g} given without a unit is read as {v:g} cm "
                          f"({v / 100:g} m); if you meant mm write '{v:g} mm'",
                          UnitWarning, stacklevel=3)
        return v
    lib = _from_library(value, "cm")
    if lib is not None:
        return lib
    if not isinstance(value, str):
        raise UnitError(f"{what}: expected a number (cm) or a string such as '5 cm', got {value!r}")
    num, unit = _split(value)
    if not unit:
        return length_cm(num, what=what)
    return num * _lookup(unit, LENGTH_CM, "length")


def energy_ev(value, *, particle: str | None = None) -> float:
    """An energy in eV. A bare photon energy below 1 keV is refused (MeV?)."""
    v = _plain(value)
    if v is not None:
        if particle == "photon" and 0 < v < 1000.0:
            raise UnitError(f"photon energy {v:g} given without a unit is read as {v:g} eV, "
                            f"below 1 keV: probably meant {v:g} MeV; write '{v:g} MeV' "
                            f"or give the energy in eV ({v * 1e6:g})")
        return v
    lib = _from_library(value, "eV")
    if lib is not None:
        return lib
    if not isinstance(value, str):
        raise UnitError(f"energy: expected a number (eV) or a string such as '662 keV', got {value!r}")
    num, unit = _split(value)
    if not unit:
        return energy_ev(num, particle=particle)
    return num * _lookup(unit, ENERGY_EV, "energy", fold=True)


def _in_base_unit(value, base: str, kind: str, example: str, table: dict[str, float]) -> float:
    """A plain number (already in ``base``), a units-library quantity, or a
    string with one of ``table``'s units."""
    v = _plain(value)
    if v is not None:
        return v
    lib = _from_library(value, base)
    if lib is not None:
        return lib
    if not isinstance(value, str):
        raise UnitError(f"{kind}: expected a number ({base}) or a string such as "
                        f"'{example}', got {value!r}")
    num, unit = _split(value)
    if not unit:
        return num
    return num * _lookup(unit, table, kind)


def activity_bq(value) -> float:
    """An activity in Bq (plain numbers are Bq)."""
    return _in_base_unit(value, "Bq", "activity", "1 Ci", ACTIVITY_BQ)


def time_s(value) -> float:
    """A time in s (plain numbers are seconds)."""
    return _in_base_unit(value, "s", "time", "5 y", TIME_S)


def mass_g(value) -> float:
    """A mass in g (plain numbers are grams)."""
    return _in_base_unit(value, "g", "mass", "10 ug", MASS_G)


def rate_per_s(value) -> float:
    """An emission rate in particles per second: '1e10/s', '1e10 n/s', '3.6e13/h'."""
    v = _plain(value)
    if v is not None:
        return v
    lib = _from_library(value, "1/s")
    if lib is not None:
        return lib
    if not isinstance(value, str):
        raise UnitError(f"rate: expected a number (1/s) or a string such as '1e10/s', got {value!r}")
    num, unit = _split(value)
    unit = unit.replace(" ", "")
    if not unit:
        return num
    for particle in ("n/", "neutrons/", "p/", "photons/", "gamma/", "particles/", "/"):
        if unit.startswith(particle):
            return num / _lookup(unit[len(particle):], TIME_S, "time")
    raise UnitError(f"unknown rate unit {unit!r}; write for example '1e10/s' or '1e10 n/s'")


@dataclass(frozen=True)
class DoseUnit:
    """A unit of dose rate: the response family it belongs to and its size.

    ``per_base`` is how many of this unit make one base unit per hour of the
    family (Sv/h for dose, Gy/h for kerma, R/h for exposure).
    """

    text: str
    family: str
    per_base: float


_DOSE_BASE = {"Sv": ("dose", 1.0), "rem": ("dose", 100.0), "Gy": ("kerma", 1.0),
              "rad": ("kerma", 100.0), "R": ("exposure", 1.0)}
_DOSE_PREFIX = {"": 1.0, "m": 1e3, "u": 1e6, "µ": 1e6, "μ": 1e6, "n": 1e9, "p": 1e12}
_PER_TIME = {"h": 1.0, "hr": 1.0, "min": 60.0, "s": 3600.0, "sec": 3600.0, "d": 1 / 24.0,
             "y": 1 / 8766.0}


def dose_unit(text: str) -> DoseUnit:
    """Parse a dose-rate unit: 'uSv/h', 'mrem/h', 'Sv/s', 'uGy/h', 'mR/h'."""
    t = text.strip()
    if "/" not in t:
        raise UnitError(f"dose-rate unit {text!r} needs a time: for example '{t}/h'")
    amount, per = t.split("/", 1)
    if per not in _PER_TIME:
        raise UnitError(f"unknown time {per!r} in dose-rate unit {text!r} (h, min, s, d, y)")
    for base, (family, size) in _DOSE_BASE.items():
        if amount.endswith(base):
            prefix = amount[: -len(base)]
            if prefix in _DOSE_PREFIX:
                return DoseUnit(t, family, size * _DOSE_PREFIX[prefix] / _PER_TIME[per])
    raise UnitError(f"unknown dose-rate unit {text!r}; for example uSv/h, mSv/h, Sv/h, "
                    f"mrem/h, uGy/h, mR/h")


def parse_dose_rate(value, family_hint: str = "dose") -> tuple[float, DoseUnit]:
    """'10 uSv/h' -> (value in the family's base unit per hour, unit)."""
    v = _plain(value)
    if v is not None:
        base = {"dose": "Sv/h", "kerma": "Gy/h", "exposure": "R/h"}[family_hint]
        return v, dose_unit(base)
    if not isinstance(value, str):
        raise UnitError(f"dose rate: expected a string such as '10 uSv/h', got {value!r}")
    num, unit = _split(value)
    if not unit:
        return parse_dose_rate(num, family_hint)
    u = dose_unit(unit)
    return num / u.per_base, u


def format_quantity(value: float, unit: str, digits: int = 4) -> str:
    """A number with its unit for people: 3 significant figures by default."""
    if value == 0 or not math.isfinite(value):
        return f"{value:g} {unit}"
    return f"{value:.{digits}g} {unit}"
