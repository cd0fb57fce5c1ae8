"""Speed of the build-up fits, against the plain Python/NumPy re-implementation
of the same algorithms (tests/fit_reference.py) run in the same process.

    .venv/bin/python bench/bench_fit.py          (after ./scripts/test or pip install .)

Reports, with the targets:
  - construction of a one-axis BuildupFit, 3 quantities over 10 points   <= 100 ms
  - construction of a three-axis BuildupFit over 200 points               <= 50 ms
    (one quantity, and three quantities sharing the spline geometry)
  - BuildupFit.interpolate on each                                        <= 5 us
    plus the interpreter's keyword handling, shown beside it as the cost of
    calling an empty Python function with the same keywords.
"""

import math
import os
import random
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

import corvex_core as cx  # noqa: E402
import fit_reference as ref  # noqa: E402


def best_time(fn, repeat, number=1):
    """Smallest mean time per call over `repeat` rounds of `number` calls."""
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - t0) / number)
    return min(times), statistics.median(times)


def record(values, rel_sd):
    r = cx.BuildupResult()
    r.buildup = dict(values)
    r.pk = {k: 1.0 for k in values}
    r.mc_std_dev = {k: rel_sd * v for k, v in values.items()}
    return r


def one_axis_case():
    rnd = random.Random(7)
    ts = [0.5 * (i + 1) ** 1.3 for i in range(10)]
    points = [{"t": t} for t in ts]
    results = []
    for t in ts:
        e = 1.0 + 0.02 * rnd.gauss(0, 1)
        results.append(record({
            "flux-neutron": (0.7 * math.exp(-0.2 * t) + 0.3) * e,
            "dose-AP-neutron": (1.0 + 1.2 * t + 0.1 * t * t) * e,
            "dose-AP-coupled-photon": 0.02 * t ** 1.3 * (1.0 - math.exp(-0.4 * t)) * e,
        }, 0.02))
    return points, results


def three_axis_case(n_quantities):
    rnd = random.Random(11)
    keys = ["flux-neutron", "dose-AP-neutron", "dose-AP-coupled-photon"][:n_quantities]
    points, results = [], []
    for _ in range(200):
        p = {"t_lead": rnd.uniform(0.5, 10.0), "t_concrete": rnd.uniform(5.0, 100.0),
             "t_steel": rnd.uniform(0.0, 20.0)}
        base = math.exp(0.08 * p["t_lead"] + 0.01 * p["t_concrete"] + 0.02 * p["t_steel"])
        e = 1.0 + 0.02 * rnd.gauss(0, 1)
        points.append(p)
        results.append(record({k: base * (1 + 0.1 * i) * e for i, k in enumerate(keys)}, 0.02))
    return points, results


def reference_fit(points, results):
    """The same fit through the re-implementation (sigma = sd / pk as in BuildupFit)."""
    keys = sorted(results[0].buildup)
    data = {k: ([r.buildup[k] for r in results],
                [ref.quantity_sigma(r.pk[k], r.mc_std_dev[k]) for r in results]) for k in keys}
    return ref.fit_quantities(points, data)


def row(label, seconds, target=None, baseline=None, extra=""):
    def fmt(s):
        return f"{s * 1e3:9.3f} ms" if s >= 1e-3 else f"{s * 1e6:9.3f} us"
    text = f"  {label:<46} {fmt(seconds)}"
    if target is not None:
        text += f"   target {fmt(target).strip():>10}  {'ok' if seconds <= target else 'MISSED'}"
    if baseline is not None:
        text += f"   reference {fmt(baseline).strip():>10}  ({baseline / seconds:,.0f}x)"
    print(text + extra)


def noop(quantity=None, warn=True, **kwargs):
    return None


def main():
    print("BuildupFit speed (best of several rounds; median in brackets)")

    points, results = one_axis_case()
    t_fit, t_fit_med = best_time(lambda: cx.BuildupFit(points, results), repeat=7)
    t_ref, _ = best_time(lambda: reference_fit(points, results), repeat=1)
    row("one axis, 3 quantities, 10 points", t_fit, 0.100, t_ref, f"  [{t_fit_med * 1e3:.2f} ms]")
    fit1 = cx.BuildupFit(points, results)
    _, ref1 = reference_fit(points, results)

    fits3 = {}
    for nq in (1, 3):
        points3, results3 = three_axis_case(nq)
        t_fit, t_fit_med = best_time(lambda: cx.BuildupFit(points3, results3), repeat=7)
        t_ref, _ = best_time(lambda: reference_fit(points3, results3), repeat=1)
        row(f"three axes, 200 points, {nq} quantit{'y' if nq == 1 else 'ies'}", t_fit,
            0.050, t_ref, f"  [{t_fit_med * 1e3:.2f} ms]")
        fits3[nq] = (cx.BuildupFit(points3, results3), reference_fit(points3, results3)[1])

    print("interpolate (per call)")
    n = 20000
    q = "dose-AP-neutron"
    t_kw, _ = best_time(lambda: noop(q, t=3.0), repeat=5, number=n)
    t_q, _ = best_time(lambda: fit1.interpolate(q, t=3.0), repeat=5, number=n)
    t_r, _ = best_time(lambda: ref1[q]([3.0]), repeat=3, number=2000)
    row("one axis (Shin-Ishii)", t_q, 5e-6 + t_kw, t_r)
    qc = "dose-AP-coupled-photon"
    t_qc, _ = best_time(lambda: fit1.interpolate(qc, t=3.0), repeat=5, number=n)
    row("one axis (saturating power)", t_qc, 5e-6 + t_kw, None)
    fit3, ref3 = fits3[3]
    kw = {"t_lead": 4.0, "t_concrete": 50.0, "t_steel": 8.0}
    t_kw3, _ = best_time(lambda: noop(q, **kw), repeat=5, number=n)
    t_q3, _ = best_time(lambda: fit3.interpolate(q, **kw), repeat=5, number=n)
    t_r3, _ = best_time(lambda: ref3[q]([4.0, 50.0, 8.0]), repeat=3, number=50)
    row("three axes, 200-point spline", t_q3, 5e-6 + t_kw3, t_r3)
    row("  keyword handling alone (empty function), 1 axis", t_kw)
    row("  keyword handling alone (empty function), 3 axes", t_kw3)
    t_warn, _ = best_time(lambda: fit1.interpolate(q, t=30.0, warn=False), repeat=5, number=n)
    row("one axis, extrapolated (record, no warning)", t_warn)


if __name__ == "__main__":
    main()
