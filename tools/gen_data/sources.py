"""Input inventory: sources.csv and the priority list of nuclides."""
from __future__ import annotations

import csv
from dataclasses import dataclass
from pathlib import Path

# Nuclides outside the natural compositions that materials may still name.
EXTRA_NUCLIDES = ["H3", "Tc99", "Pm147", "Th230", "Pa231", "Pa233", "U233", "U236", "Np237",
                  "Pu238", "Pu239", "Pu240", "Pu241", "Pu242", "Am241", "Am243", "Cm244",
                  "Cm245", "Cm246"]


@dataclass
class Source:
    name: str
    file: str
    format: str
    library: str
    obtained_from: str
    note: str

    @property
    def surrogate(self) -> bool:
        return self.note.upper().startswith("SURROGATE")


def read_sources(data_dir: Path, resolve: bool = True) -> list[Source]:
    """The rows of sources.csv. With resolve (the default), a SURROGATE row
    takes the evaluation of the stand-in chosen in surrogates.DONORS instead
    of the neighbour the file names, and its note says so."""
    from .surrogates import DONORS

    with open(data_dir / "neutron" / "sources.csv", newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    out = [Source(r["nuclide"], r["file"], r["format"], r["library"], r["obtained_from"],
                  r.get("note") or "") for r in rows]
    if not resolve:
        return out
    by_name = {s.name: s for s in out}
    for i, s in enumerate(out):
        d = DONORS.get(s.name)
        if not s.surrogate or d is None:
            continue
        src = by_name[d]
        listed = s.note.split("data of", 1)[-1].split("stands in")[0].strip() if "data of" in s.note else "?"
        out[i] = Source(s.name, src.file, src.format, src.library, src.obtained_from,
                        f"SURROGATE: no evaluation of {s.name} obtainable here; data of {d} stands in "
                        f"(chosen by thermal removal, resonance integral and mass number; "
                        f"sources.csv names {listed})")
    return out


def material_nuclides(data_dir: Path) -> list[str]:
    """The nuclides that compositions can resolve to: every isotope of a natural
    composition (protactinium excluded: it has none) plus EXTRA_NUCLIDES."""
    names = []
    for line in (data_dir / "abundances" / "iupac2009.txt").read_text().splitlines():
        parts = line.split()
        if not parts or parts[0].startswith("#"):
            continue
        z, sym, a = parts[0], parts[1], parts[2]
        if sym == "Pa":
            continue
        names.append((int(z), int(a), f"{sym}{a}"))
    extra = []
    for n in EXTRA_NUCLIDES:
        sym = n.rstrip("0123456789")
        extra.append((0, 0, n))
    out = [n for _, _, n in sorted(names)]
    for _, _, n in extra:
        if n not in out:
            out.append(n)
    return out


def priority_order(data_dir: Path) -> list[Source]:
    srcs = read_sources(data_dir)
    first = set(material_nuclides(data_dir))
    return [s for s in srcs if s.name in first] + [s for s in srcs if s.name not in first]
