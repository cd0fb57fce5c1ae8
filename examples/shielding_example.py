"""Example shielding calculation: dose rates behind spherical shields.

1. A 1 Ci Cs-137 point source (661.7 keV photons from Ba-137m, 0.851 photons
   per decay) behind 5 cm of lead and 20 cm of ordinary concrete.
2. A 14.1 MeV (D-T) neutron source of 1e10 n/s behind 100 cm of ordinary
   concrete, with the secondary photons the neutrons make in the shield.

Doses are ICRP-116 effective doses at the outer surface of the shield, from
the uncollided (point-kernel) flux; for neutrons the attenuation uses removal
cross sections.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corvex_core as cx  # noqa: E402
from materials import LEAD, ORDINARY_CONCRETE, WATER  # noqa: E402

CURIE = 3.7e10  # decays per second
CS137_GAMMA_YIELD = 0.851  # 661.7 keV photons per decay (via Ba-137m)
SECONDS_PER_HOUR = 3600.0


def row(label, shield, result, strength):
    scaled = result.scale(strength)
    print(
        f"{label:<28} {shield:<26} {result.total_distance_cm:6.1f} "
        f"{result.optical_thickness:7.2f} {result.transmission_fraction:10.3e} "
        f"{scaled.flux:11.3e} {scaled.dose * SECONDS_PER_HOUR:11.3e}"
    )


def main():
    print("Dose rates at the outer surface of spherical shields (uncollided, no build-up)")
    print()
    print(
        f"{'source':<28} {'shield (inside out)':<26} {'R/cm':>6} {'mu*t':>7} "
        f"{'transm.':>10} {'flux/cm2/s':>11} {'AP Sv/h':>11}"
    )
    print("-" * 105)

    cs_layers = [cx.Layer(5.0, LEAD), cx.Layer(20.0, ORDINARY_CONCRETE)]
    cs_source = cx.Source("photon", 661.7e3)
    gammas_per_second = CURIE * CS137_GAMMA_YIELD
    row("Cs-137 1 Ci (661.7 keV)", "5 cm Pb + 20 cm concrete",
        cx.calculate_dose(cs_layers, cs_source, "AP"), gammas_per_second)
    row("Cs-137 1 Ci (661.7 keV)", "25 cm void (no shield)",
        cx.calculate_dose([cx.Layer(25.0)], cs_source, "AP"), gammas_per_second)

    dt = cx.Source("neutron", 14.1e6)
    n_per_second = 1e10
    for thickness in (50.0, 100.0):
        row("D-T 1e10 n/s (14.1 MeV)", f"{thickness:.0f} cm concrete",
            cx.calculate_dose([cx.Layer(thickness, ORDINARY_CONCRETE)], dt, "AP"), n_per_second)
    row("D-T 1e10 n/s (14.1 MeV)", "100 cm water",
        cx.calculate_dose([cx.Layer(100.0, WATER)], dt, "AP"), n_per_second)

    print()
    print("D-T source, 1e10 n/s: direct neutrons and the secondary photons they make (AP, Sv/h)")
    print(f"{'shield':<26} {'neutron':>11} {'sec. photon':>11} {'total':>11}")
    for label, layers in (
        ("100 cm concrete", [cx.Layer(100.0, ORDINARY_CONCRETE)]),
        ("100 cm water", [cx.Layer(100.0, WATER)]),
        ("5 cm Pb + 100 cm concrete", [cx.Layer(5.0, LEAD), cx.Layer(100.0, ORDINARY_CONCRETE)]),
    ):
        r = cx.calculate_secondary_photon_dose(layers, dt, "AP").scale(n_per_second * SECONDS_PER_HOUR)
        print(f"{label:<26} {r.neutron_dose:11.3e} {r.secondary_photon_dose:11.3e} {r.total_dose:11.3e}")

    print()
    print("Per source particle (AP), for scaling to other strengths:")
    for label, layers, source in (
        ("Cs-137, 5 cm Pb + 20 cm concrete", cs_layers, cs_source),
        ("14.1 MeV n, 100 cm concrete", [cx.Layer(100.0, ORDINARY_CONCRETE)], dt),
    ):
        r = cx.calculate_dose(layers, source, "AP")
        print(f"  {label:<34} {r.dose:.3e} Sv per source particle   {r!r}")


if __name__ == "__main__":
    main()
