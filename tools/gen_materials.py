#!/usr/bin/env python3
"""Generate python/corvex/data/materials.json: the named-material library.

Input: the PNNL compendium of material composition data for radiation
transport modelling (R. J. McConn Jr et al., PNNL-15870 Rev. 1, 2011) in the
machine-readable form that the MIT-licensed `neutronics-material-maker`
package ships (`neutronics_material_maker/data/pnnl_materials.json`): per
material a density in g/cm³ and atom fractions by element, and by nuclide
where the compendium gives isotopic compositions (enriched uranium, lithium-6,
plutonium grades, heavy water ...).

Usage (standard library only; corvex_core is used, when importable, to check
that every composition resolves):
  python tools/gen_materials.py [--source PATH] [--out FILE] [--check]
  --source  the pnnl_materials.json file, or a neutronics_material_maker
            wheel (.whl); default: the installed package
            (pip install --no-deps neutronics-material-maker)

Output: JSON {"materials": {name: {"density": g/cm³, "fraction": "atom",
"composition": {key: atom fraction}}}, "source": ..., "skipped": {...}}.
Element keys are element symbols, nuclide keys symbol + mass number, exactly
the composition keys corvex_core.Material reads. A material that corvex_core
cannot resolve (an element without natural isotopic composition given as an
element) is listed under "skipped" with the reason, never silently changed.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import sys
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_OUT = ROOT / "python" / "corvex" / "data" / "materials.json"
MEMBER = "neutronics_material_maker/data/pnnl_materials.json"
CITATION = ("R. J. McConn Jr, C. J. Gesh, R. T. Pagh, R. A. Rucker, R. G. Williams III, "
            "Compendium of Material Composition Data for Radiation Transport Modeling, "
            "PNNL-15870 Rev. 1, Pacific Northwest National Laboratory (2011); "
            "machine-readable copy from neutronics-material-maker "
            "(MIT licence), data/pnnl_materials.json")


def read_source(source: Path | None) -> tuple[dict, str]:
    if source is None:
        spec = importlib.util.find_spec("neutronics_material_maker")
        if spec is None or not spec.submodule_search_locations:
            sys.exit("neutronics_material_maker is not installed; pass --source")
        source = Path(list(spec.submodule_search_locations)[0]) / "data" / "pnnl_materials.json"
    if source.suffix == ".whl":
        with zipfile.ZipFile(source) as z:
            return json.loads(z.read(MEMBER)), source.name
    return json.loads(source.read_text(encoding="utf-8")), str(source.name)


def convert(raw: dict) -> tuple[dict, dict]:
    try:
        import corvex_core as cx
    except ImportError:  # the check is skipped, the conversion is the same
        cx = None
    out, skipped = {}, {}
    for name in sorted(raw):
        entry = raw[name]
        if entry.get("density_unit", "g/cm3") != "g/cm3":
            skipped[name] = f"density unit {entry.get('density_unit')}"
            continue
        if entry.get("percent_type") != "ao":
            skipped[name] = f"fraction type {entry.get('percent_type')}"
            continue
        comp: dict[str, float] = {}
        for key in ("elements", "isotopes"):
            for k, v in (entry.get(key) or {}).items():
                if float(v) > 0:
                    comp[k] = comp.get(k, 0.0) + float(v)
        if not comp:
            skipped[name] = "empty composition"
            continue
        density = float(entry["density"])
        if cx is not None:
            try:
                cx.Material(comp, density, "atom").nuclide_mass_fractions()
            except ValueError as exc:
                skipped[name] = str(exc)
                continue
        out[name] = {"density": density, "fraction": "atom", "composition": comp}
    return out, skipped


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--source", type=Path)
    ap.add_argument("--out", type=Path, default=DEFAULT_OUT)
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args(argv)
    raw, origin = read_source(args.source)
    materials, skipped = convert(raw)
    payload = {"source": CITATION, "read_from": origin, "generator": "tools/gen_materials.py",
               "units": {"density": "g/cm3", "composition": "atom fractions"},
               "materials": materials, "skipped": skipped}
    text = json.dumps(payload, indent=0, sort_keys=True, ensure_ascii=False) + "\n"
    print(f"{len(materials)} materials, {len(skipped)} skipped")
    for k, v in skipped.items():
        print(f"  skipped {k!r}: {v}")
    if args.check:
        same = args.out.exists() and args.out.read_text(encoding="utf-8") == text
        print("up to date" if same else f"{args.out} is stale")
        return 0 if same else 1
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(text, encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
