"""Minimal ENDF-6 reading: sections by (MF, MT) and TAB1 records."""
from __future__ import annotations

import lzma
import re
from pathlib import Path

import numpy as np

_FLOAT = re.compile(r"([+-]?\d*\.?\d*)(?:[eE]?([+-]\d+))?$")


def endf_float(s: str) -> float:
    s = s.strip()
    if not s:
        return 0.0
    try:
        return float(s)
    except ValueError:
        pass
    # ENDF drops the 'E': 1.234567-5 or 1.234567+5
    for i in range(len(s) - 1, 0, -1):
        if s[i] in "+-" and s[i - 1] not in "eE":
            return float(s[:i] + "e" + s[i:])
    raise ValueError(f"bad ENDF number {s!r}")


def read_sections(path: Path) -> dict[tuple[int, int], list[str]]:
    opener = lzma.open if str(path).endswith(".xz") else open
    out: dict[tuple[int, int], list[str]] = {}
    with opener(path, "rt", encoding="latin-1") as f:
        for line in f:
            if len(line) < 75:
                continue
            try:
                mf = int(line[70:72])
                mt = int(line[72:75])
            except ValueError:
                continue
            if mf == 0 or mt == 0:
                continue
            out.setdefault((mf, mt), []).append(line)
    return out


def _fields(line: str) -> list[str]:
    return [line[i:i + 11] for i in range(0, 66, 11)]


def read_tab1(lines: list[str], start: int):
    """TAB1 record at lines[start]; returns (C1, C2, L1, L2, x, y, nbt, int, next_line)."""
    f = _fields(lines[start])
    c1, c2 = endf_float(f[0]), endf_float(f[1])
    l1, l2, nr, np_ = (int(float(endf_float(v))) for v in f[2:6])
    i = start + 1
    ints = []
    while len(ints) < 2 * nr:
        ints.extend(int(v) for v in _fields(lines[i]) if v.strip())
        i += 1
    vals = []
    while len(vals) < 2 * np_:
        vals.extend(endf_float(v) for v in _fields(lines[i]) if v.strip() or len(vals) < 2 * np_)
        i += 1
    vals = vals[:2 * np_]
    x = np.array(vals[0::2])
    y = np.array(vals[1::2])
    return c1, c2, l1, l2, x, y, ints[0::2], ints[1::2], i


def read_mf3_like(path: Path, mf: int, mt: int):
    """The TAB1 of a cross-section section (MF3 or MF23): (x, y, nbt, int)."""
    secs = read_sections(path)
    lines = secs[(mf, mt)]
    _, _, _, _, x, y, nbt, it, _ = read_tab1(lines, 1)
    return x, y, nbt, it
