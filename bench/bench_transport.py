"""Per-call cost of the transport functions, against a NumPy implementation.

Run after ./scripts/test (or any install of the module into .venv):

    .venv/bin/python bench/bench_transport.py

Cases: calculate_dose for (a) one water layer, mono 1 MeV photons; (b) ordinary
concrete + stainless steel + lead, mono 1 MeV; (c) the same shield with a
100-line photon spectrum. The baseline is a plain NumPy implementation of the
same point kernel on the same table data (read from src/generated), timed in
the same process. Finally 10^6 calls are made while watching the resident set
size, which must not grow.
"""

import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import corvex_core as cx  # noqa: E402
from timing import per_call  # noqa: E402
import tables  # noqa: E402
from materials import LEAD, ORDINARY_CONCRETE, STAINLESS_304, WATER  # noqa: E402

FOUR_PI = 12.566370614359172
AVOGADRO = 6.02214076e23


def element_of(nuclide):
    return nuclide.rstrip("0123456789")


class NumpyKernel:
    """Photon point-kernel dose with log-log table interpolation in NumPy."""

    def __init__(self, layers):
        photon = tables.photon_tables()
        masses = tables.atomic_masses()
        self.dose_e, self.dose_v = tables.dose_tables("photon")["AP"]
        self.layers = []
        for thickness, material in layers:
            comps = []
            for nuclide, w in material.nuclide_mass_fractions().items():
                e, v = photon[element_of(nuclide)]
                comps.append((np.log(e), np.log(v), w * AVOGADRO / masses[nuclide]))
            self.layers.append((thickness, material.density, comps))

    @staticmethod
    def loglog(loge, logv, loge_x):
        i = np.clip(np.searchsorted(loge, loge_x, side="right") - 1, 0, len(loge) - 2)
        t = (loge_x - loge[i]) / (loge[i + 1] - loge[i])
        return np.exp(logv[i] + t * (logv[i + 1] - logv[i]))

    def dose(self, energies, weights):
        energies = np.asarray(energies, dtype=float)
        weights = np.asarray(weights, dtype=float)
        weights = weights / weights.sum()
        log_e = np.log(energies)
        tau = np.zeros_like(energies)
        r = 0.0
        for thickness, density, comps in self.layers:
            s = np.zeros_like(energies)
            for loge, logv, k in comps:
                s += self.loglog(loge, logv, log_e) * 1e-24 * k
            tau += density * s * thickness
            r += thickness
        flux = np.exp(-tau) / (FOUR_PI * r * r)
        h = np.interp(log_e, np.log(self.dose_e), np.log(self.dose_v))
        return float(np.sum(weights * np.exp(h) * flux * 1e-12))


def rss_kib():
    with open("/proc/self/statm") as f:
        pages = int(f.read().split()[1])
    return pages * os.sysconf("SC_PAGE_SIZE") // 1024


def main():
    shields = {
        "a": [(30.0, WATER)],
        "b": [(20.0, ORDINARY_CONCRETE), (5.0, STAINLESS_304), (5.0, LEAD)],
    }
    spectrum = [(10 ** (4.2 + 2.6 * i / 99), 1.0 + (i % 7)) for i in range(100)]
    cases = [
        ("a", "1 water layer, mono 1 MeV", shields["a"], 1e6),
        ("b", "concrete+steel+lead, mono 1 MeV", shields["b"], 1e6),
        ("c", "concrete+steel+lead, 100 lines", shields["b"], spectrum),
    ]
    print(f"{'case':<4} {'shield / source':<34} {'corvex':>11} {'numpy':>11} {'ratio':>7}")
    for key, label, shield, energy in cases:
        layers = [cx.Layer(t, m) for t, m in shield]
        source = cx.Source("photon", energy)
        kernel = NumpyKernel(shield)
        if isinstance(energy, float):
            es, ws = [energy], [1.0]
        else:
            es, ws = zip(*energy)
        d_cx = cx.calculate_dose(layers, source, "AP").dose
        d_np = kernel.dose(es, ws)
        assert math.isclose(d_cx, d_np, rel_tol=1e-9), (key, d_cx, d_np)
        t_cx = per_call(lambda: cx.calculate_dose(layers, source, "AP"))
        t_np = per_call(lambda: kernel.dose(es, ws))
        print(f"{key:<4} {label:<34} {t_cx * 1e6:8.2f} us {t_np * 1e6:8.1f} us {t_np / t_cx:6.0f}x")

    layers = [cx.Layer(t, m) for t, m in shields["b"]]
    source = cx.Source("photon", 1e6)
    for _ in range(10_000):
        cx.calculate_dose(layers, source, "AP")
    before = rss_kib()
    for _ in range(1_000_000):
        cx.calculate_dose(layers, source, "AP")
    after = rss_kib()
    print(f"resident set size over 10^6 calls: {before} KiB -> {after} KiB ({after - before:+d} KiB)")


if __name__ == "__main__":
    main()
