"""An OpenMC cross-section library built from the same evaluations as corvex's tables.

The point kernel's compiled tables and the Monte Carlo library come from one
set of evaluated files (``../shared/data``): neutron ENDF-6 files processed
with NJOY (``openmc.data.IncidentNeutron.from_njoy``), neutron HDF5 files as
distributed, and the ENDF/B-VIII.1 photoatomic and atomic-relaxation
sublibraries (``openmc.data.IncidentPhoton.from_endf``). Which file serves a
nuclide is read from ``neutron/sources.csv``, so a surrogate (a nuclide with
no obtainable evaluation) gets the same stand-in as in the compiled tables,
under its own name.

The library is a directory outside the source tree::

    <library>/neutron/H1.h5 ...      one file per nuclide, 294 K
    <library>/photon/H.h5 ...        one file per element
    <library>/provenance/<name>.json which input served each entry and how
    <library>/cross_sections.xml     everything present, rewritten after each entry

Each entry is written to a temporary file and renamed into place, so an
interrupted build resumes with the next missing entry. A lock file keeps two
builders from processing the same library at once.
"""

from __future__ import annotations

import contextlib
import csv
import fcntl
import json
import lzma
import os
import re
import shutil
import tempfile
import time
import warnings
from dataclasses import dataclass
from pathlib import Path
from typing import Iterable

from .run import find_executable

TEMPERATURE_K = 294.0
# NJOY reconstruction tolerance (0.1 %), as for the compiled tables.
NJOY_ERROR = 0.001
_SYMBOL_RE = re.compile(r"^([A-Z][a-z]?)(\d+)(_m\d+)?$")

__all__ = [
    "Library",
    "build_library",
    "default_data_dir",
    "default_library_dir",
    "nuclides_of",
    "elements_of",
]


def default_data_dir() -> Path:
    """The evaluated-data directory: ``$CORVEX_DATA_DIR``, else the first
    ``shared/data`` found beside the working directory or the source tree."""
    env = os.environ.get("CORVEX_DATA_DIR")
    if env:
        return Path(env)
    here = Path(__file__).resolve()
    candidates = [Path.cwd() / ".." / "shared" / "data", Path.cwd() / "shared" / "data"]
    candidates += [p / ".." / "shared" / "data" for p in here.parents]
    for c in candidates:
        if (c / "neutron" / "sources.csv").exists():
            return c.resolve()
    raise FileNotFoundError(
        "evaluated nuclear data not found: set CORVEX_DATA_DIR to the directory "
        "holding neutron/sources.csv, photon/ and atomic-relax/")


def default_library_dir() -> Path:
    """Where libraries are kept: ``$CORVEX_OPENMC_LIBRARY``, else
    ``~/.cache/corvex/openmc-lib``."""
    env = os.environ.get("CORVEX_OPENMC_LIBRARY")
    if env:
        return Path(env)
    return Path.home() / ".cache" / "corvex" / "openmc-lib"


def _split(name: str) -> tuple[str, int, str]:
    m = _SYMBOL_RE.match(name)
    if not m:
        raise ValueError(f"not a nuclide name: {name!r}")
    return m.group(1), int(m.group(2)), m.group(3) or ""


def nuclides_of(materials: Iterable) -> list[str]:
    """Every nuclide the materials resolve to (``corvex_core.Material``)."""
    names: set[str] = set()
    for m in materials:
        if m is None:
            continue
        names.update(m.nuclide_mass_fractions())
    return sorted(names)


def elements_of(nuclides: Iterable[str]) -> list[str]:
    return sorted({_split(n)[0] for n in nuclides})


@dataclass(frozen=True)
class SourceRow:
    nuclide: str
    file: str
    format: str
    library: str
    note: str


def read_sources(data_dir: Path) -> dict[str, SourceRow]:
    with open(data_dir / "neutron" / "sources.csv", newline="") as f:
        return {r["nuclide"]: SourceRow(r["nuclide"], r["file"], r["format"], r["library"],
                                        r.get("note") or "")
                for r in csv.DictReader(f)}


def _transport_ready(row: SourceRow) -> bool:
    return row.format == "ENDF-6" or row.format.startswith("OpenMC HDF5")


def serving_row(name: str, rows: dict[str, SourceRow]) -> tuple[SourceRow, str]:
    """The input that serves ``name`` in the Monte Carlo library, and a note.

    A surrogate row of sources.csv already names its donor's file. A nuclide
    whose only input is a table of cross sections (no angular or secondary
    distributions, so no transport data) is served by the nearest nuclide of
    the same element that has a full evaluation: the compiled tables keep the
    pointwise removal data, the Monte Carlo library needs the kinematics."""
    if name not in rows:
        raise KeyError(f"no evaluated neutron data for {name} in neutron/sources.csv")
    row = rows[name]
    if _transport_ready(row):
        return row, row.note
    sym, a, _ = _split(name)
    best = None
    for other in rows.values():
        try:
            s2, a2, m2 = _split(other.nuclide)
        except ValueError:
            continue
        if s2 != sym or m2 or not _transport_ready(other) or other.note:
            continue
        key = (abs(a2 - a), a2)
        if best is None or key < best[0]:
            best = (key, other)
    if best is None:
        raise KeyError(f"no transport-ready evaluation for {name} or its element")
    donor = best[1]
    note = (f"MONTE CARLO STAND-IN: the input for {name} ({row.format}) has cross sections "
            f"only; data of {donor.nuclide} ({donor.library}) stands in")
    return donor, note


@dataclass
class Library:
    """A built library: its directory and ``cross_sections.xml``."""

    path: Path

    @property
    def cross_sections(self) -> Path:
        return self.path / "cross_sections.xml"

    def provenance(self) -> dict[str, dict]:
        out = {}
        pdir = self.path / "provenance"
        if pdir.is_dir():
            for p in sorted(pdir.glob("*.json")):
                out[p.stem] = json.loads(p.read_text())
        return out

    def neutron_nuclides(self) -> list[str]:
        return sorted(p.stem for p in (self.path / "neutron").glob("*.h5"))

    def photon_elements(self) -> list[str]:
        return sorted(p.stem for p in (self.path / "photon").glob("*.h5"))

    def missing(self, nuclides: Iterable[str], photons: bool = True) -> list[str]:
        have_n = set(self.neutron_nuclides())
        have_p = set(self.photon_elements())
        miss = [n for n in nuclides if n not in have_n]
        if photons:
            miss += [e for e in elements_of(nuclides) if e not in have_p]
        return miss


def _decompress(src: Path, dst: Path) -> None:
    if src.suffix == ".xz":
        with lzma.open(src, "rb") as f, open(dst, "wb") as g:
            shutil.copyfileobj(f, g, 1 << 20)
    else:
        shutil.copyfile(src, dst)


def _njoy_exec() -> str:
    return find_executable("njoy", "CORVEX_NJOY",
                           "NJOY executable not found (pip install njoy, or set CORVEX_NJOY)")


def _neutron_entry(name: str, row: SourceRow, data_dir: Path, out: Path,
                   temperature_k: float) -> str:
    import openmc.data

    with tempfile.TemporaryDirectory(prefix="corvex-lib-") as tmp, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tmp = Path(tmp)
        src = data_dir / row.file
        if row.format == "ENDF-6":
            endf = tmp / "endf"
            _decompress(src, endf)
            # Doppler broadening to the library temperature and probability
            # tables in the unresolved range; heating and gas production are
            # not needed for flux and dose tallies.
            data = openmc.data.IncidentNeutron.from_njoy(
                str(endf), temperatures=[temperature_k], error=NJOY_ERROR,
                heatr=False, gaspr=False, purr=True, njoy_exec=_njoy_exec(),
                output_dir=str(tmp))
            how = (f"NJOY RECONR (tolerance {NJOY_ERROR:g}) + BROADR ({temperature_k:g} K) "
                   "+ PURR + ACER, openmc.data.IncidentNeutron.from_njoy")
        else:
            h5 = tmp / "in.h5"
            _decompress(src, h5)
            data = openmc.data.IncidentNeutron.from_hdf5(str(h5))
            how = f"OpenMC HDF5 as distributed ({', '.join(data.temperatures)})"
        donor = data.name
        data.name = name
        part = out.with_suffix(".part")
        if part.exists():
            part.unlink()
        data.export_to_hdf5(str(part), "w")
        os.replace(part, out)
    return how + (f"; group renamed from {donor}" if donor != name else "")


def _photon_files(data_dir: Path, z: int, sym: str) -> tuple[Path, Path]:
    pa = data_dir / "photon" / "endf-b-viii.1-full" / f"photoat-{z:03d}_{sym}_000.endf.xz"
    ar = data_dir / "atomic-relax" / "endf-b-viii.1" / f"atom-{z:03d}_{sym}_000.endf.xz"
    return pa, ar


def _photon_entry(sym: str, data_dir: Path, out: Path) -> dict:
    import openmc.data

    z = openmc.data.ATOMIC_NUMBER[sym]
    pa, ar = _photon_files(data_dir, z, sym)
    with tempfile.TemporaryDirectory(prefix="corvex-lib-") as tmp, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        tmp = Path(tmp)
        _decompress(pa, tmp / "pa")
        _decompress(ar, tmp / "ar")
        data = openmc.data.IncidentPhoton.from_endf(str(tmp / "pa"), str(tmp / "ar"))
        part = out.with_suffix(".part")
        if part.exists():
            part.unlink()
        data.export_to_hdf5(str(part), "w")
        os.replace(part, out)
    return {"element": sym, "photoatomic": str(pa.relative_to(data_dir)),
            "relaxation": str(ar.relative_to(data_dir)),
            "library": "ENDF/B-VIII.1 photoatomic + atomic relaxation",
            "processing": "openmc.data.IncidentPhoton.from_endf"}


def write_cross_sections(path: Path) -> Path:
    """(Re)write ``cross_sections.xml`` for every entry present."""
    import openmc.data

    lib = openmc.data.DataLibrary()
    for sub in ("neutron", "photon"):
        for h5 in sorted((path / sub).glob("*.h5")):
            lib.register_file(str(h5))
    tmp = path / "cross_sections.xml.part"
    lib.export_to_xml(str(tmp))
    os.replace(tmp, path / "cross_sections.xml")
    return path / "cross_sections.xml"


@contextlib.contextmanager
def _locked(path: Path):
    path.mkdir(parents=True, exist_ok=True)
    with open(path / ".lock", "w") as fh:
        fcntl.flock(fh, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(fh, fcntl.LOCK_UN)


def build_library(materials: Iterable = (), nuclides: Iterable[str] = (),
                  library_dir: str | os.PathLike | None = None,
                  data_dir: str | os.PathLike | None = None, photons: bool = True,
                  temperature_k: float = TEMPERATURE_K, log=print) -> Library:
    """Build (or complete) an OpenMC library for materials and/or nuclides.

    Every nuclide the materials resolve to gets a neutron entry (OpenMC needs
    one for each nuclide of a material even in photon-only runs) and, with
    ``photons``, every element gets a photon entry. Entries already present
    are kept; the call returns at once when nothing is missing. ``log``
    receives one line per processed entry (``None`` for silence).
    """
    path = Path(library_dir) if library_dir is not None else default_library_dir()
    names = sorted(set(nuclides) | set(nuclides_of(materials)))
    lib = Library(path)
    if not lib.missing(names, photons) and lib.cross_sections.exists():
        return lib
    data_dir = Path(data_dir) if data_dir is not None else default_data_dir()
    rows = read_sources(data_dir)
    say = log or (lambda *a, **k: None)
    with _locked(path):
        for sub in ("neutron", "photon", "provenance"):
            (path / sub).mkdir(parents=True, exist_ok=True)
        todo = lib.missing(names, photons)
        for i, name in enumerate(todo, 1):
            t0 = time.time()
            if _SYMBOL_RE.match(name) and any(ch.isdigit() for ch in name):
                row, note = serving_row(name, rows)
                how = _neutron_entry(name, row, data_dir, path / "neutron" / f"{name}.h5",
                                     temperature_k)
                prov = {"nuclide": name, "file": row.file, "library": row.library,
                        "processing": how, "note": note}
            else:
                prov = _photon_entry(name, data_dir, path / "photon" / f"{name}.h5")
            prov["seconds"] = round(time.time() - t0, 1)
            (path / "provenance" / f"{name}.json").write_text(json.dumps(prov, indent=2))
            write_cross_sections(path)
            say(f"[{i}/{len(todo)}] {name}: {prov['seconds']:.1f} s"
                + (f"  ({prov['note']})" if prov.get("note") else ""))
        if not lib.cross_sections.exists():
            write_cross_sections(path)
    return lib


def _main(argv=None) -> int:
    import argparse

    p = argparse.ArgumentParser(
        prog="python -m corvex.openmc",
        description="Build an OpenMC library from ../shared/data for nuclides and elements.")
    p.add_argument("names", nargs="+",
                   help="nuclide names (H1, Fe56) or element symbols (expanded to their "
                        "natural nuclides)")
    p.add_argument("--out", default=None, help="library directory (default: "
                   "$CORVEX_OPENMC_LIBRARY or ~/.cache/corvex/openmc-lib)")
    p.add_argument("--data", default=None, help="evaluated data directory")
    p.add_argument("--no-photons", action="store_true", help="neutron entries only")
    a = p.parse_args(argv)
    import corvex_core as cx

    nucs: set[str] = set()
    for n in a.names:
        if any(ch.isdigit() for ch in n):
            nucs.add(n)
        else:
            nucs.update(cx.Material({n: 1.0}, 1.0).nuclide_mass_fractions())
    lib = build_library(nuclides=sorted(nucs), library_dir=a.out, data_dir=a.data,
                        photons=not a.no_photons)
    print(f"library: {lib.cross_sections}")
    return 0


if __name__ == "__main__":
    raise SystemExit(_main())
