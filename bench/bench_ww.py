"""Cost of weight-window planning and of the coupled secondary-photon dose.

Run after ./scripts/test (or any install of the module into .venv):

    .venv/bin/python bench/bench_ww.py

Shield: ordinary concrete 100 cm + stainless steel 30 cm + lead 20 cm (150 cm),
14.1 MeV neutron point source. Targets:

  - build_weight_windows_maybe with Quantity.dose("AP")                   <= 10 ms
  - build_weight_windows_maybe with Quantity.secondary_photon_dose("AP")  <= 1 s
  - calculate_secondary_photon_dose, concrete 20 + steel 5 + lead 5 cm    <= 2 ms
  - the same shield cut into 1000 layers                                  <= 20 ms,
    growing linearly with the number of layers (100, 1000, 10000)

Baselines, timed in the same process:
  - for a plan, the importance evaluations the plan is made of (the reference
    radius and 1025 table radii of the grid, the two gate radii and one per
    radial bin), each as one call of the plain definition `importance_at`,
    which builds the truncated shield and runs the kernels from scratch;
  - for the coupled dose, `calculate_dose` of the direct neutrons alone on the
    same shield (the transport part the coupled calculation starts from).
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import corvex_core as cx  # noqa: E402
from timing import per_call  # noqa: E402
from materials import LEAD, ORDINARY_CONCRETE, STAINLESS_304  # noqa: E402


def plan_radii(layers, plan):
    """The radii at which a plan evaluates the importance function."""
    bounds, run = [], 0.0
    for layer in layers:
        run += layer.thickness
        bounds.append(run)
    R = bounds[-1]
    radii = [1e-6 * R, R, max(bounds[0], 1e-6) * 0.001 + 1e-6]
    radii += [k * R / 1024.0 for k in range(1025)]
    if plan is not None:
        radii += [(a + b) * 0.5 for a, b in zip(plan.r_grid, plan.r_grid[1:])]
    return radii


def bench_plan(label, layers, source, quantity, target, goal):
    plan = cx.build_weight_windows_maybe(layers, source, quantity, target)
    radii = plan_radii(layers, plan)
    t_plan = per_call(lambda: cx.build_weight_windows_maybe(layers, source, quantity, target), 0.5)

    def baseline():
        for r in radii:
            cx.importance_at(layers, source, quantity, r)

    t_base = per_call(baseline, min_time=0.2)
    bins = "skipped" if plan is None else f"{len(plan.r_grid) - 1} radial bins"
    print(f"{label:<44} {t_plan * 1e3:9.3f} ms  (goal {goal * 1e3:.0f} ms, {bins}); "
          f"{len(radii)} x importance_at {t_base * 1e3:9.2f} ms, ratio {t_base / t_plan:5.1f}x")
    return t_plan


def main():
    deep = [cx.Layer(100.0, ORDINARY_CONCRETE), cx.Layer(30.0, STAINLESS_304),
            cx.Layer(20.0, LEAD)]
    source = cx.Source("neutron", 14.1e6)
    print("Weight-window plans, 14.1 MeV neutrons, concrete 100 + steel 30 + lead 20 cm")
    bench_plan("plan, Quantity.dose(\"AP\"), target neutron", deep, source,
               cx.Quantity.dose("AP"), "neutron", 10e-3)
    bench_plan("plan, secondary_photon_dose(\"AP\"), target photon", deep, source,
               cx.Quantity.secondary_photon_dose("AP"), "photon", 1.0)

    print()
    thin = [cx.Layer(20.0, ORDINARY_CONCRETE), cx.Layer(5.0, STAINLESS_304),
            cx.Layer(5.0, LEAD)]
    for energy in (14.1e6, 2e6, 0.0253):
        src = cx.Source("neutron", energy)
        r = cx.calculate_secondary_photon_dose(thin, src, "AP")
        t_sg = per_call(lambda: cx.calculate_secondary_photon_dose(thin, src, "AP"), 0.5)
        t_n = per_call(lambda: cx.calculate_dose(thin, src, "AP"), 0.5)
        print(f"calculate_secondary_photon_dose, concrete/steel/lead 20/5/5 cm, E = {energy:g} eV: "
              f"{t_sg * 1e6:8.1f} us (goal 2000 us); calculate_dose {t_n * 1e6:6.2f} us, "
              f"ratio {t_sg / t_n:6.1f}x; gamma/neutron dose {r.secondary_photon_dose / r.neutron_dose:.3g}")

    print()
    print("The same shield cut into n layers (each material into n/3 equal layers), 14.1 MeV:")
    src = cx.Source("neutron", 14.1e6)
    for n in (3, 99, 999, 9999):
        k = n // 3
        cut = ([cx.Layer(20.0 / k, ORDINARY_CONCRETE)] * k + [cx.Layer(5.0 / k, STAINLESS_304)] * k
               + [cx.Layer(5.0 / k, LEAD)] * k)
        t_sg = per_call(lambda: cx.calculate_secondary_photon_dose(cut, src, "AP"), 0.3)
        t_n = per_call(lambda: cx.calculate_dose(cut, src, "AP"), 0.3)
        print(f"  {n:5d} layers: calculate_secondary_photon_dose {t_sg * 1e3:8.3f} ms"
              f"{' (goal 20 ms)' if n == 999 else ''}; calculate_dose {t_n * 1e3:8.4f} ms, "
              f"ratio {t_sg / t_n:7.1f}x")
    # Layers of different materials cannot share a zone: the photons of each
    # are integrated on their own and see every other along their chords,
    # so the cost grows as the square of the number of distinct zones.
    print("Alternating layers of two materials (concrete and steel, 1 cm each), 14.1 MeV:")
    for n in (4, 16, 64):
        cut = [cx.Layer(1.0, ORDINARY_CONCRETE if i % 2 == 0 else STAINLESS_304) for i in range(n)]
        t_sg = per_call(lambda: cx.calculate_secondary_photon_dose(cut, src, "AP"), 0.3)
        print(f"  {n:5d} layers: calculate_secondary_photon_dose {t_sg * 1e3:8.3f} ms")


if __name__ == "__main__":
    main()
