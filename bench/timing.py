"""Per-call timing shared by the benchmarks."""

import math
import time


def per_call(fn, min_time=0.3):
    """Best per-call time in seconds over several rounds.

    The call count per round grows until a round takes 50 ms, so the timer's
    own resolution does not matter; the best round is reported, the one least
    disturbed by whatever else the machine is doing.
    """
    n = 1
    while True:
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        dt = time.perf_counter() - t0
        if dt > 0.05:
            break
        n *= 4
    best = math.inf
    for _ in range(max(3, int(min_time / dt))):
        t0 = time.perf_counter()
        for _ in range(n):
            fn()
        best = min(best, (time.perf_counter() - t0) / n)
    return best
