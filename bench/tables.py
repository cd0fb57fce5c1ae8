"""Read the generated tables (src/generated) with NumPy, for baselines.

The module embeds exactly these blobs; reading them here lets a NumPy
implementation run on the very same data.
"""

import os
import re

import numpy as np

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "generated")

_ROW = re.compile(r'\{"([^"]+)", \{B \+ (\d+), (\d+)\}, \{B \+ (\d+), (\d+)\}\}')


def _tables(kind, array_name=None):
    blob = np.fromfile(os.path.join(ROOT, f"{kind}.bin"), dtype="<f8")
    text = open(os.path.join(ROOT, f"{kind}_index.cpp")).read()
    if array_name is not None:
        start = text.index(array_name)
        text = text[start:text.index("};", start)]
    out = {}
    for name, e0, n, v0, _ in _ROW.findall(text):
        e0, n, v0 = int(e0), int(n), int(v0)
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
