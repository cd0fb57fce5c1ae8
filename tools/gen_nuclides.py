#!/usr/bin/env python3
"""Generate src/generated/nuclide_tables.cpp: nuclide masses, element symbols
and natural isotopic compositions.

Inputs (read in place, never copied into the repository):
  <data>/masses/ame2012/mass.mas12      Atomic Mass Evaluation 2012, micro-u
  <data>/abundances/iupac2009.txt       IUPAC 2009 isotopic compositions

Usage:  python3 tools/gen_nuclides.py [--data DIR] [--out FILE] [--check]
  --data   root of the raw data tree (default: ../shared/data next to the
           project root)
  --out    output file (default: src/generated/nuclide_tables.cpp)
  --check  do not write; exit 1 if the committed file differs from what the
           inputs give

Standard library only. Either input may also be xz-compressed (name + ".xz").
"""

from __future__ import annotations

import argparse
import lzma
import sys
from decimal import ROUND_HALF_EVEN, Decimal
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# The 118 element symbols by atomic number (IUPAC names as of 2016). The mass
# evaluation of 2012 still writes provisional symbols for Z = 113, 115, 117 and
# 118, so the list is kept here and cross-checked against the file below.
ELEMENTS = (
    "H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Sc Ti V Cr Mn Fe Co Ni Cu Zn "
    "Ga Ge As Se Br Kr Rb Sr Y Zr Nb Mo Tc Ru Rh Pd Ag Cd In Sn Sb Te I Xe Cs Ba La Ce "
    "Pr Nd Pm Sm Eu Gd Tb Dy Ho Er Tm Yb Lu Hf Ta W Re Os Ir Pt Au Hg Tl Pb Bi Po At Rn "
    "Fr Ra Ac Th Pa U Np Pu Am Cm Bk Cf Es Fm Md No Lr Rf Db Sg Bh Hs Mt Ds Rg Cn Nh Fl "
    "Mc Lv Ts Og"
).split()
assert len(ELEMENTS) == 118
PROVISIONAL_IN_AME2012 = {113, 115, 117, 118}

# Nuclides without a natural composition that the library still needs masses
# for: tritium, fission products and actinides met in shielding problems.
EXTRA_NUCLIDES = (
    "H3 Tc99 Pm147 Th230 Pa231 Pa233 U233 U236 Np237 Pu238 Pu239 Pu240 Pu241 "
    "Pu242 Am241 Am243 Cm244 Cm245 Cm246"
).split()

# Protactinium is listed in the composition source (Pa231 = 1) but has no
# stable natural composition; it stays out of the abundance table.
SKIP_ABUNDANCE_ELEMENTS = {"Pa"}

EXPECTED_NUCLIDES = 306
EXPECTED_ABUNDANCE_ELEMENTS = 83
EXPECTED_ABUNDANCE_PAIRS = 287


def open_text(path: Path):
    """Open a plain or xz-compressed text file (latin-1: the mass file is
    plain ASCII but carries no declared encoding)."""
    if path.exists():
        return open(path, "rt", encoding="latin-1")
    xz = path.with_name(path.name + ".xz")
    if xz.exists():
        return lzma.open(xz, "rt", encoding="latin-1")
    raise SystemExit(f"missing input: {path} (or {xz.name})")


def read_masses(path: Path):
    """(Z, A) -> atomic mass in u, exact decimal; Z -> symbol as the file writes
    it; the set of (Z, A) whose mass is estimated.

    Fixed columns (Fortran a1,i3,i5,i5,i5,1x,a3,a4,1x,f13.5,...,1x,i3,1x,f12.5,f11.5):
    Z in [9:14], A in [14:19], symbol in [20:23], atomic mass as an integer
    part in u [96:99] and micro-u [100:112]. A '#' in place of the decimal point
    marks an estimated (non-experimental) value.
    """
    masses: dict[tuple[int, int], Decimal] = {}
    symbols: dict[int, str] = {}
    estimated: set[tuple[int, int]] = set()
    with open_text(path) as f:
        lines = f.read().splitlines()
    for line in lines[39:]:  # fixed 39-line header
        if len(line) < 112:
            continue
        try:
            z = int(line[9:14])
            a = int(line[14:19])
        except ValueError:
            continue
        sym = line[20:23].strip()
        whole, micro = line[96:99].strip(), line[100:112].strip()
        if "*" in micro or not whole:
            continue
        if "#" in micro:
            estimated.add((z, a))
            micro = micro.replace("#", ".")
        masses[(z, a)] = Decimal(whole) + Decimal(micro) / Decimal(1_000_000)
        symbols.setdefault(z, sym)
    return masses, symbols, estimated


def read_abundances(path: Path) -> dict[str, list[tuple[int, int, str]]]:
    """symbol -> [(Z, A, atom fraction text)] in file order."""
    out: dict[str, list[tuple[int, int, str]]] = {}
    with open_text(path) as f:
        for n, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            parts = line.split()
            if len(parts) != 4:
                raise SystemExit(f"{path}:{n}: expected 'Z symbol A fraction': {line!r}")
            z, sym, a, frac = int(parts[0]), parts[1], int(parts[2]), parts[3]
            out.setdefault(sym, []).append((z, a, frac))
    return out


def round6(x: Decimal) -> Decimal:
    return x.quantize(Decimal("0.000001"), rounding=ROUND_HALF_EVEN)


def cpp_double(x: Decimal) -> str:
    # Python's float repr is the shortest text that reads back to the same
    # double, and C++ reads it back to the same value.
    return repr(float(x))


def generate(data: Path) -> tuple[str, list[str]]:
    notes: list[str] = []
    masses, file_symbols, estimated = read_masses(data / "masses" / "ame2012" / "mass.mas12")
    for z, sym in enumerate(ELEMENTS, 1):
        got = file_symbols.get(z)
        if z in PROVISIONAL_IN_AME2012:
            continue
        if got != sym:
            raise SystemExit(f"element Z={z}: mass file writes {got!r}, list has {sym!r}")
    z_of = {sym: z for z, sym in enumerate(ELEMENTS, 1)}

    raw = read_abundances(data / "abundances" / "iupac2009.txt")
    abundances: list[tuple[str, int, list[tuple[int, str]]]] = []  # (symbol, Z, [(A, frac)])
    for sym, rows in raw.items():
        if sym not in z_of:
            raise SystemExit(f"abundance table: unknown element symbol {sym!r}")
        z = z_of[sym]
        if any(r[0] != z for r in rows):
            raise SystemExit(f"abundance table: {sym} rows disagree on Z")
        if sym in SKIP_ABUNDANCE_ELEMENTS:
            notes.append(f"{sym}: abundance row(s) skipped (no natural composition), "
                         f"mass kept: {', '.join(sym + str(a) for _, a, _ in rows)}")
            continue
        pairs = sorted(((a, f) for _, a, f in rows), key=lambda p: p[0])
        if len({a for a, _ in pairs}) != len(pairs):
            raise SystemExit(f"abundance table: {sym} repeats a mass number")
        total = sum(Decimal(f) for _, f in pairs)
        if total != 1:
            # Reported, not renormalised: the source publishes these values and
            # a deviation is a rounding of the source itself.
            notes.append(f"{sym}: atom fractions sum to {total} (kept as published)")
        abundances.append((sym, z, pairs))
    abundances.sort(key=lambda r: r[1])
    if len(abundances) != EXPECTED_ABUNDANCE_ELEMENTS:
        raise SystemExit(f"expected {EXPECTED_ABUNDANCE_ELEMENTS} elements with a natural "
                         f"composition, got {len(abundances)}")
    n_pairs = sum(len(p) for _, _, p in abundances)
    if n_pairs != EXPECTED_ABUNDANCE_PAIRS:
        raise SystemExit(f"expected {EXPECTED_ABUNDANCE_PAIRS} abundance pairs, got {n_pairs}")

    # Nuclide set: every nuclide of a natural composition plus the extras,
    # ordered by Z, then A.
    keys: set[tuple[int, int]] = {(z, a) for _, z, pairs in abundances for a, _ in pairs}
    for name in EXTRA_NUCLIDES:
        sym = name.rstrip("0123456789")
        keys.add((z_of[sym], int(name[len(sym):])))
    nuclides = sorted(keys)
    if len(nuclides) != EXPECTED_NUCLIDES:
        raise SystemExit(f"expected {EXPECTED_NUCLIDES} nuclides, got {len(nuclides)}")
    records: list[tuple[str, Decimal]] = []
    for z, a in nuclides:
        name = f"{ELEMENTS[z - 1]}{a}"
        if (z, a) not in masses:
            raise SystemExit(f"no atomic mass for {name}")
        if (z, a) in estimated:
            notes.append(f"{name}: mass is an estimated (non-experimental) value")
        records.append((name, round6(masses[(z, a)])))
    index = {name: i for i, (name, _) in enumerate(records)}

    by_name = sorted(range(len(records)), key=lambda i: records[i][0].encode())
    symbols = [""] + list(ELEMENTS)
    elements_by_name = sorted(range(1, len(symbols)), key=lambda z: symbols[z].encode())

    out: list[str] = []
    w = out.append
    w("// Generated by tools/gen_nuclides.py -- do not edit by hand.")
    w("// Atomic masses: Atomic Mass Evaluation 2012 (mass.mas12), in u = g/mol,")
    w("// rounded to six decimals. Natural isotopic compositions (atom fractions):")
    w("// IUPAC 2009 isotopic compositions of the elements.")
    w("")
    w('#include "nuclide_tables.hpp"')
    w("")
    w("namespace corvex::tables {")
    w("")
    w("// The declared sizes must match what the inputs gave.")
    w(f"static_assert(kNuclideCount == {len(records)});")
    w(f"static_assert(kElementCount == {len(symbols)});")
    w(f"static_assert(kAbundanceCount == {n_pairs});")
    w("")
    w("// Nuclides in order of atomic number, then mass number.")
    w("const NuclideRecord kNuclides[kNuclideCount] = {")
    for name, m in records:
        w(f'    {{"{name}", {cpp_double(m)}}},')
    w("};")
    w("")
    w("// Positions in kNuclides, sorted byte-wise by name (binary search).")
    w("const std::uint16_t kNuclidesByName[kNuclideCount] = {")
    for i in range(0, len(by_name), 16):
        w("    " + ", ".join(str(j) for j in by_name[i:i + 16]) + ",")
    w("};")
    w("")
    w("// Element symbols by atomic number; [0] is the never-matched empty entry.")
    w("const std::string_view kElementSymbols[kElementCount] = {")
    for i in range(0, len(symbols), 12):
        w("    " + ", ".join(f'"{s}"' for s in symbols[i:i + 12]) + ",")
    w("};")
    w("")
    w("// Atomic numbers sorted byte-wise by symbol (binary search).")
    w("const std::uint8_t kElementsByName[kElementCount - 1] = {")
    for i in range(0, len(elements_by_name), 16):
        w("    " + ", ".join(str(z) for z in elements_by_name[i:i + 16]) + ",")
    w("};")
    w("")
    w("// Natural compositions, element by element in order of Z, ascending A.")
    w("const IsotopeFraction kAbundances[kAbundanceCount] = {")
    ranges = [(0, 0)] * len(symbols)
    pos = 0
    for sym, z, pairs in abundances:
        ranges[z] = (pos, len(pairs))
        items = []
        for a, f in pairs:
            name = f"{sym}{a}"
            if name not in index:
                raise SystemExit(f"abundance nuclide {name} has no mass record")
            items.append(f'{{"{name}", {f}}}')
        w(f"    {', '.join(items)},  // {sym}")
        pos += len(pairs)
    w("};")
    w("")
    w("// Per atomic number: first position in kAbundances and count (0: no")
    w("// natural composition).")
    w("const AbundanceRange kAbundanceRanges[kElementCount] = {")
    for i in range(0, len(ranges), 8):
        w("    " + ", ".join(f"{{{o}, {c}}}" for o, c in ranges[i:i + 8]) + ",")
    w("};")
    w("")
    w("}  // namespace corvex::tables")
    return "\n".join(out) + "\n", notes


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--data", type=Path, default=ROOT.parent / "shared" / "data")
    ap.add_argument("--out", type=Path, default=ROOT / "src" / "generated" / "nuclide_tables.cpp")
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    text, notes = generate(args.data)
    for n in notes:
        print("note:", n, file=sys.stderr)
    if args.check:
        same = args.out.exists() and args.out.read_text(encoding="utf-8") == text
        print(f"{args.out}: {'up to date' if same else 'DIFFERS'}", file=sys.stderr)
        return 0 if same else 1
    args.out.parent.mkdir(parents=True, exist_ok=True)
    args.out.write_text(text, encoding="utf-8")
    print(f"wrote {args.out}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
