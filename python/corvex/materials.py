"""Named materials and compositions checked for misspelt elements.

The library (``corvex/data/materials.json``, from ``tools/gen_materials.py``)
holds the 411 materials of the PNNL compendium of material composition data
(PNNL-15870 Rev. 1): densities in g/cm³ and atom fractions by element (by
nuclide where the compendium gives isotopic compositions).

``material("Concrete, Ordinary (NIST)")`` returns a ``corvex_core.Material``.
Names are matched without regard to case; a few short names that analysts use
map to a compendium entry (``"lead"``, ``"concrete"``, ``"water"``,
``"ss304"`` ...; see :data:`ALIASES`); an unknown name raises ``KeyError``
with the closest names. :func:`search` lists the names that contain words.

:func:`composition` builds a ``corvex_core.Material`` from a dict like
corvex_core does, but first reads each key the way the core will and warns
when a key that parses is probably a misspelt element: ``"PB"`` is read by the
core as phosphorus + boron, ``"CO"`` as carbon monoxide, ``"NI"`` as nitrogen +
iodine.
"""

from __future__ import annotations

import difflib
import functools
import json
import re
import warnings
from dataclasses import dataclass
from importlib import resources

import corvex_core as cx

__all__ = ["material", "search", "info", "names", "composition", "ALIASES",
           "MaterialInfo", "CompositionWarning", "ELEMENT_NAMES"]


class CompositionWarning(UserWarning):
    """A composition key that parses but is probably not what was meant."""


ALIASES = {
    "lead": "Lead",
    "pb": "Lead",
    "iron": "Iron",
    "fe": "Iron",
    "tungsten": "Tungsten",
    "w": "Tungsten",
    "water": "Water, Liquid",
    "h2o": "Water, Liquid",
    "heavy water": "Water, Heavy",
    "air": "Air (dry, near sea level)",
    "concrete": "Concrete, Ordinary (NIST)",
    "ordinary concrete": "Concrete, Ordinary (NIST)",
    "heavy concrete": "Concrete, Barite (Type BA)",
    "barite concrete": "Concrete, Barite (Type BA)",
    "magnetite concrete": "Concrete, Magnetite",
    "steel": "Steel, Low Carbon (1008)",
    "carbon steel": "Steel, Low Carbon (1008)",
    "stainless steel": "Steel, Stainless 304",
    "ss304": "Steel, Stainless 304",
    "ss316": "Steel, Stainless 316",
    "polyethylene": "Polyethylene, Non-borated",
    "pe": "Polyethylene, Non-borated",
    "borated polyethylene": "Polyethylene, Borated",
    "bpe": "Polyethylene, Borated",
    "soil": "Earth, U.S. Average",
    "earth": "Earth, U.S. Average",
    "glass": "Glass, Plate",
    "lead glass": "Glass, Lead",
    "aluminum": "Aluminum",
    "aluminium": "Aluminum",
    "al": "Aluminum",
    "copper": "Copper",
    "cu": "Copper",
    "uranium": "Uranium, Depleted, Typical",
    "du": "Uranium, Depleted, Typical",
    "graphite": "Carbon, Graphite (reactor grade)",
    "void": None,
    "vacuum": None,
}


@dataclass(frozen=True)
class MaterialInfo:
    """A library entry: name, density (g/cm³), composition and its kind."""

    name: str
    density: float
    composition: dict
    fraction: str
    source: str

    def to_core(self, density: float | None = None) -> cx.Material:
        return cx.Material(dict(self.composition), float(density or self.density), self.fraction)


@functools.lru_cache(maxsize=1)
def _library() -> dict:
    text = resources.files("corvex").joinpath("data/materials.json").read_text(encoding="utf-8")
    return json.loads(text)


@functools.lru_cache(maxsize=1)
def _folded() -> dict[str, str]:
    return {n.lower(): n for n in _library()["materials"]}


def names() -> list[str]:
    """Every material name of the library, sorted."""
    return sorted(_library()["materials"])


def _resolve_name(name: str) -> str | None:
    key = " ".join(name.strip().split()).lower()
    folded = _folded()
    if key in ALIASES:
        target = ALIASES[key]
        if target is None or target.lower() in folded:
            return folded.get(target.lower()) if target else None
    if key in folded:
        return folded[key]
    raise KeyError(_unknown_message(name))


def _unknown_message(name: str) -> str:
    folded = _folded()
    pool = list(folded) + list(ALIASES)
    near = difflib.get_close_matches(name.lower(), pool, n=5, cutoff=0.5)
    near += [k for k in search(name)[:5] if k.lower() not in near]
    shown = []
    for n in near:
        real = folded.get(n, n)
        if real not in shown:
            shown.append(real)
    hint = f"; did you mean {', '.join(repr(s) for s in shown[:5])}?" if shown else ""
    return f"no material named {name!r} in the library{hint} (corvex material search WORD lists names)"


def info(name: str) -> MaterialInfo:
    """The library entry for a name or alias (KeyError with suggestions)."""
    real = _resolve_name(name)
    if real is None:
        raise KeyError(f"{name!r} is a void, not a material")
    e = _library()["materials"][real]
    return MaterialInfo(real, e["density"], dict(e["composition"]), e["fraction"],
                        _library()["source"])


def material(name, density: float | None = None):
    """A ``corvex_core.Material`` by library name (or alias), optionally at
    another density in g/cm³. A ``corvex_core.Material`` passes through; a
    dict is read by :func:`composition` (``density`` is then required)."""
    if isinstance(name, cx.Material):
        return name
    if isinstance(name, dict):
        if density is None:
            raise ValueError("a composition needs a density in g/cm³")
        return composition(name, density)
    if name is None:
        return None
    real = _resolve_name(str(name))
    if real is None:
        return None
    return info(real).to_core(density)


def search(text: str) -> list[str]:
    """Library names containing every word of ``text`` (case-insensitive);
    if none does, the closest names."""
    words = [w for w in re.split(r"[\s,]+", text.lower()) if w]
    lib = _library()["materials"]
    hits = [n for n in sorted(lib) if all(w in n.lower() for w in words)]
    if hits:
        return hits
    alias = ALIASES.get(text.strip().lower())
    if alias:
        return [alias]
    return difflib.get_close_matches(text, sorted(lib), n=8, cutoff=0.4)


ELEMENT_NAMES = (
    "hydrogen helium lithium beryllium boron carbon nitrogen oxygen fluorine neon sodium "
    "magnesium aluminium silicon phosphorus sulfur chlorine argon potassium calcium scandium "
    "titanium vanadium chromium manganese iron cobalt nickel copper zinc gallium germanium "
    "arsenic selenium bromine krypton rubidium strontium yttrium zirconium niobium molybdenum "
    "technetium ruthenium rhodium palladium silver cadmium indium tin antimony tellurium iodine "
    "xenon caesium barium lanthanum cerium praseodymium neodymium promethium samarium europium "
    "gadolinium terbium dysprosium holmium erbium thulium ytterbium lutetium hafnium tantalum "
    "tungsten rhenium osmium iridium platinum gold mercury thallium lead bismuth polonium "
    "astatine radon francium radium actinium thorium protactinium uranium neptunium plutonium "
    "americium curium berkelium californium einsteinium fermium"
).split()
SYMBOLS = (
    "H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Sc Ti V Cr Mn Fe Co Ni Cu Zn Ga Ge As "
    "Se Br Kr Rb Sr Y Zr Nb Mo Tc Ru Rh Pd Ag Cd In Sn Sb Te I Xe Cs Ba La Ce Pr Nd Pm Sm Eu "
    "Gd Tb Dy Ho Er Tm Yb Lu Hf Ta W Re Os Ir Pt Au Hg Tl Pb Bi Po At Rn Fr Ra Ac Th Pa U Np "
    "Pu Am Cm Bk Cf Es Fm"
).split()
_NAME_OF = dict(zip(SYMBOLS, ELEMENT_NAMES))
_SYMBOL_OF_NAME = {n: s for s, n in _NAME_OF.items()} | {"aluminum": "Al", "cesium": "Cs",
                                                          "sulphur": "S"}
_TOKEN = re.compile(r"([A-Z][a-z]*)(\d*\.?\d*)")


def _formula_symbols(key: str) -> list[str] | None:
    """The element symbols the core reads from a formula key, or None."""
    if not re.fullmatch(r"(?:[A-Z][a-z]*\d*\.?\d*)+", key):
        return None
    return [m.group(1) for m in _TOKEN.finditer(key)]


def misspelling(key: str) -> str | None:
    """Why a composition key is probably not what was meant, or None.

    A key made of capital letters (and digits) that the core reads as a
    formula of several elements, while the same letters with the second one
    in lower case are one element, is probably that element: "PB" -> Pb,
    "CO" -> Co, "NI" -> Ni, "SN" -> Sn. Element names ("lead") are pointed
    at their symbol.
    """
    if key.lower() in _SYMBOL_OF_NAME:
        sym = _SYMBOL_OF_NAME[key.lower()]
        return f"composition key {key!r} is an element name; write its symbol {sym!r}"
    m = re.fullmatch(r"([A-Z])([A-Z])(\d*\.?\d*)", key)
    if not m:
        return None
    meant = m.group(1) + m.group(2).lower()
    if meant not in _NAME_OF:
        return None
    syms = _formula_symbols(key)
    if syms and all(s in _NAME_OF for s in syms):
        read = " + ".join(f"{_NAME_OF[s]} ({s})" for s in syms)
        return (f"composition key {key!r} is read as the formula {read}; "
                f"did you mean {meant!r} ({_NAME_OF[meant]})?")
    return (f"composition key {key!r} is not an element or formula; "
            f"did you mean {meant!r} ({_NAME_OF[meant]})?")


def composition(comp: dict, density: float, fraction: str = "mass") -> cx.Material:
    """A ``corvex_core.Material`` from a composition dict, with a
    :class:`CompositionWarning` for each key that is probably a misspelt
    element, and errors that name the element a bad key probably meant."""
    for key in comp:
        why = misspelling(str(key))
        if why:
            warnings.warn(why, CompositionWarning, stacklevel=2)
    mat = cx.Material(dict(comp), float(density), fraction)
    try:
        mat.nuclide_mass_fractions()
    except ValueError as exc:
        hints = [misspelling(str(k)) for k in comp]
        hints = [h for h in hints if h]
        if hints:
            raise ValueError(f"{exc} ({'; '.join(hints)})") from exc
        raise
    return mat
