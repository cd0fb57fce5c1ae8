"""Cost of corvex's array path and thickness solver against the core calls
they stand for.

Run after ./scripts/test (or any install of the package into .venv):

    .venv/bin/python bench/bench_analyst.py

Goals:

  - a 1000-thickness dose curve (Cs-137 + Ba-137m behind lead and 1 cm of
    steel at 1 m, effective dose AP) costs at most 2x what 1000 direct core
    calls cost: the baseline is the plain loop an analyst writes, building the
    layers of each thickness and calling corvex_core.calculate_dose with the
    source's core spectrum;
  - the same with a core build-up model (one core call per thickness on
    corvex's side too) within the same 2x;
  - solve_thickness for 14.1 MeV D-T neutrons (1e10 /s) behind ordinary
    concrete, 10 uSv/h at 3 m, within 50 ms: neutron dose alone and coupled
    neutron + secondary-photon dose.
"""

import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import corvex as cv           # noqa: E402
import corvex_core as cx      # noqa: E402
from timing import per_call   # noqa: E402


def main():
    src = cv.Source.from_nuclide("Cs137", "1 Ci", daughters=True).above(1e4)
    lead, steel = cv.material("Lead"), cv.material("Steel, Stainless 304")
    t = np.linspace(0.01, 15.0, 1000)
    core_src = src.to_core()
    strength = src.strength

    def core_loop(buildup=None):
        out = np.empty(len(t))
        for k, x in enumerate(t):
            lay = [cx.Layer(float(x), lead), cx.Layer(1.0, steel), cx.Layer(99.0 - float(x))]
            out[k] = cx.calculate_dose(lay, core_src, "AP", buildup).dose * strength
        return out

    shield = [(1.0, lead), (1.0, steel)]

    def curve(buildup=None):
        return cv.dose_curve(src, shield, 0, t, distance="1 m", buildup=buildup).rate

    base = per_call(core_loop, 1.0)
    arr = per_call(curve, 1.0)
    print(f"{len(src)}-line source, 1000 thicknesses")
    print(f"  1000 direct core calls (plain loop)      {base * 1e3:8.2f} ms")
    print(f"  dose_curve, uncollided (array path)       {arr * 1e3:8.2f} ms   ratio {arr / base:.3f}"
          f"  (goal <= 2)")
    model = cx.BuildupModel.taylor(10.0, -0.05, 0.05)
    base_b = per_call(lambda: core_loop(model), 1.0)
    arr_b = per_call(lambda: curve(model), 1.0)
    print(f"  1000 direct core calls, Taylor build-up   {base_b * 1e3:8.2f} ms")
    print(f"  dose_curve, Taylor build-up (core path)   {arr_b * 1e3:8.2f} ms   ratio "
          f"{arr_b / base_b:.3f}  (goal <= 2)")

    dt = cv.Source.dt("1e10/s")
    for coupled in (False, True):
        s = per_call(lambda: cv.solve_thickness(dt, ["concrete"], 0, "10 uSv/h", distance="3 m",
                                                coupled=coupled), 1.0)
        sol = cv.solve_thickness(dt, ["concrete"], 0, "10 uSv/h", distance="3 m", coupled=coupled)
        what = "coupled n + secondary photons" if coupled else "neutrons"
        print(f"solve_thickness D-T concrete, {what:30s} {s * 1e3:8.2f} ms  (goal <= 50 ms): "
              f"{sol.thickness_cm:.3f} cm in {sol.evaluations} evaluations")


if __name__ == "__main__":
    main()
