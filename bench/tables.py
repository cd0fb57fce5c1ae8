"""Read the generated tables (src/generated) with NumPy, for baselines.

The module embeds exactly these blobs; reading them here lets a NumPy
implementation run on the very same data.
"""

import os
import re

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "generated")

# Rows of a generated index: name offset and length (into k_names), energy
# and value offsets (in doubles into the blob), point count.
_ROW = re.compile(r"\{(\d+),(\d+),(\d+),(\d+),(\d+)\}")
_NAMES = re.compile(r"const char k_names\[\] =((?:\s*\"[^\"]*\")+);")


def _tables(kind, array_name=None):
    blob = np.fromfile(os.path.join(ROOT, f"{kind}.bin"), dtype="<f8")
    text = open(os.path.join(ROOT, f"{kind}_index.cpp")).read()
    names = "".join(re.findall(r'"([^"]*)"', _NAMES.search(text).group(1)))
    start = text.index(array_name or "const TableRow")
    rows = text[start:text.index("};", start)]
    out = {}
    for name0, name_size, e0, v0, n in (map(int, row) for row in _ROW.findall(rows)):
        name = names[name0:name0 + name_size]
        out[name] = (blob[e0:e0 + n].copy(), blob[v0:v0 + n].copy())
    return out


def photon_tables():
    return _tables("photon")


def neutron_tables():
    return _tables("neutron")


def dose_tables(particle):
    return _tables("dose", f"k_dose_{particle}[]")


def atomic_masses():
    text = open(os.path.join(ROOT, "nuclide_tables.cpp")).read()
    masses = {}
    # The mass table comes first; abundance rows repeat the names later.
    for m in re.finditer(r'\{"([A-Z][a-z]?\d+)", (\d+\.\d+)\}', text):
        masses.setdefault(m.group(1), float(m.group(2)))
    return masses
