"""Point kernel beside Monte Carlo: a photon build-up campaign with OpenMC.

    pip install .[openmc]
    python examples/mc_buildup_campaign.py

1. Builds (once, cached) an OpenMC library for water and ordinary concrete
   from the same evaluated files as corvex's tables (../shared/data, or
   $CORVEX_DATA_DIR) into $CORVEX_OPENMC_LIBRARY (default
   ~/.cache/corvex/openmc-lib).
2. Runs OpenMC for a 1 MeV point photon source behind 5 thicknesses of each
   material and writes the build-up records (``BuildupResult``).
3. Fits the build-up factor over thickness (``BuildupFit``).
4. At a thickness the fit has not seen, compares the point kernel without
   build-up, the point kernel with the fitted build-up and a new Monte Carlo
   run.

Runs are cached ($CORVEX_MC_CACHE, default ~/.cache/corvex/mc-runs): a second
call re-reads them. About two CPU minutes on a first run (most of it the
library), seconds afterwards.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corvex_core as cx  # noqa: E402

from materials import ORDINARY_CONCRETE, WATER  # noqa: E402
from corvex.openmc import build_library, run_buildup_campaign  # noqa: E402

ENERGY_EV = 1e6
CASES = {
    # material: (fitted thicknesses in cm, held-out thickness in cm)
    "water": (WATER, [5.0, 10.0, 20.0, 30.0, 40.0], 25.0),
    "ordinary concrete": (ORDINARY_CONCRETE, [3.0, 6.0, 12.0, 18.0, 24.0], 15.0),
}
HISTORIES = dict(batches=10, particles_per_batch=4000)


def main():
    materials = {name: mat for name, (mat, _, _) in CASES.items()}
    lib = build_library(materials=materials.values())
    print(f"library: {lib.cross_sections}")

    train = run_buildup_campaign(materials, "photon", [ENERGY_EV],
                                 {name: ts for name, (_, ts, _) in CASES.items()},
                                 library=lib, **HISTORIES)
    held = run_buildup_campaign(materials, "photon", [ENERGY_EV],
                                {name: [t] for name, (_, _, t) in CASES.items()},
                                library=lib, **HISTORIES)
    print()
    print("1 MeV photon point source, dose AP at the outer surface (Sv per photon)")
    print(f"{'material':18s} {'t (cm)':>6s} {'PK, no B':>10s} {'PK x fit B':>10s} "
          f"{'Monte Carlo':>20s} {'no B/MC':>8s} {'fit/MC':>7s}")
    for name, (mat, thicknesses, t_held) in CASES.items():
        fit = train.fit(name, ENERGY_EV)
        layers = [cx.Layer(t_held, mat)]
        src = cx.Source("photon", ENERGY_EV)
        b = fit.interpolate("dose-AP-photon", thickness_cm=t_held)
        pk0 = cx.calculate_dose(layers, src, "AP").dose
        pkb = cx.calculate_dose(layers, src, "AP", buildup=b).dose
        rec = held.select(name)[0].record
        mc, sd = rec.mc["dose-AP-photon"], rec.mc_std_dev["dose-AP-photon"]
        print(f"{name:18s} {t_held:6.1f} {pk0:10.4g} {pkb:10.4g} {mc:11.4g} +- {sd:6.2g} "
              f"{pk0 / mc:8.3f} {pkb / mc:7.3f}")


if __name__ == "__main__":
    main()
