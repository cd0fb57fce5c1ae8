"""The common photon-energy grid of the continuum spectra.

Every stored continuum spectrum lies on nodes of one photon-energy grid, and
the spectra of one continuum reaction all start at the same node. The lookup
blends two tabulated spectra on the grid of the longer one, reading the
other by interpolation at that grid's energies. On private grids a narrow
peak of one spectrum, read at the coarse nodes of the other, could be
blown up or lost, and blended spectra integrated to anything between 0 and
1e10. On a shared grid both spectra are read at their own nodes (a spectrum
ends with a zero node, so past its end it reads as zero): the blend is the
exact linear blend of two unit densities and integrates to one.

The mapping onto the nodes conserves what the coupled dose sees. That dose
integrates a spectrum with the trapezoid rule over adjacent nodes and takes
each bin at its midpoint energy, so a node j with density s_j carries the
probability s_j w_j (w_j = half the sum of its two bin widths) at the
effective energy

    g_hat_j = sum over its bins of (bin width / 2) * (bin midpoint) / w_j.

Mass of the evaluated density is deposited on the two nodes whose effective
energies bracket it, split linearly in energy (cloud-in-cell). The node
masses then give the densities s_j = m_j / w_j, and under the trapezoid
rule with bin midpoints both the probability (1) and the mean photon energy
of the evaluated spectrum are reproduced exactly, up to the quadrature of
the evaluated density itself; no density is negative.
"""
from __future__ import annotations

import numpy as np

from . import thin as th

PER_DECADE = 30
LOW_NODES = (0.0, 1.0, 10.0, 100.0, 1000.0)
FIRST_DECADE, LAST_DECADE = 4, 8.5      # 10 keV .. 316 MeV, 30 nodes a decade
QUAD_STEPS = 32                          # midpoint steps per tabulated interval


def nodes() -> np.ndarray:
    n = int(round((LAST_DECADE - FIRST_DECADE) * PER_DECADE))
    upper = 10.0 ** (FIRST_DECADE + np.arange(n + 1) / PER_DECADE)
    return np.concatenate([np.array(LOW_NODES), upper])


GRID = nodes()


def _effective(grid: np.ndarray):
    """Dual-cell widths and trapezoid-midpoint effective energies of the nodes."""
    d = np.diff(grid)
    mid = 0.5 * (grid[1:] + grid[:-1])
    w = np.zeros(len(grid))
    m = np.zeros(len(grid))
    w[:-1] += 0.5 * d
    w[1:] += 0.5 * d
    m[:-1] += 0.5 * d * mid
    m[1:] += 0.5 * d * mid
    return w, m / w


WIDTH, EFFECTIVE = _effective(GRID)


def samples(x, p):
    """Midpoint quadrature of a density table under the run-time rule:
    (energies, masses) normalised to unit probability, or None if empty."""
    x = np.asarray(x, float)
    p = np.asarray(p, float)
    a, b = x[:-1], x[1:]
    ok = b > a
    a, b = a[ok], b[ok]
    if len(a) == 0:
        return None
    t = (np.arange(QUAD_STEPS) + 0.5) / QUAD_STEPS
    e = (a[:, None] + (b - a)[:, None] * t[None, :]).ravel()
    dx = np.repeat((b - a) / QUAD_STEPS, QUAD_STEPS)
    dens = np.nan_to_num(th.evaluate(x, p, e))
    dens = np.where(dens > 0, dens, 0.0)
    m = dens * dx
    tot = m.sum()
    if not tot > 0:
        return None
    return e, m / tot


def deposit(e, m) -> np.ndarray:
    """Node densities on GRID holding masses m at energies e (see module doc)."""
    if e.max() > GRID[-1]:
        raise ValueError(f"photon energy {e.max():g} eV above the common grid ({GRID[-1]:g} eV)")
    g = EFFECTIVE
    j = np.clip(np.searchsorted(g, e, side="right") - 1, 0, len(g) - 2)
    f = np.clip((e - g[j]) / (g[j + 1] - g[j]), 0.0, 1.0)
    mass = np.zeros(len(g))
    np.add.at(mass, j, m * (1.0 - f))
    np.add.at(mass, j + 1, m * f)
    return mass / WIDTH


def map_spectrum(x, p):
    """Node densities of one spectrum on GRID (None if it holds no probability)."""
    s = samples(x, p)
    if s is None:
        return None
    return deposit(*s)


def support(dens: np.ndarray):
    """First and last node with a positive density."""
    nz = np.nonzero(dens > 0)[0]
    return int(nz[0]), int(nz[-1])


def trim(spectra):
    """[(incident energy, node densities)] of one reaction -> stored spectra
    [(incident energy, first node, node densities from there)]: all start at
    the same node, the zero node below the lowest support (or node 0), and
    each ends with the zero node above its own support (or the last node)."""
    start = min(support(d)[0] for _, d in spectra)
    start = max(start - 1, 0)
    out = []
    for ein, d in spectra:
        end = min(support(d)[1] + 1, len(GRID) - 1)
        out.append((ein, start, d[start:end + 1]))
    return out


def trapezoid_moments(x, s):
    """(probability, mean energy) of a node table as the coupled dose sees it."""
    x = np.asarray(x, float)
    s = np.asarray(s, float)
    w = np.diff(x) * 0.5 * (s[1:] + s[:-1])
    mid = 0.5 * (x[1:] + x[:-1])
    tot = float(w.sum())
    return tot, float((w * mid).sum() / tot) if tot > 0 else 0.0
