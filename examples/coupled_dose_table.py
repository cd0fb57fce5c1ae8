"""Coupled neutron and secondary-photon doses behind simple spherical shields.

For D-T (14.1 MeV), 2 MeV and thermal (0.0253 eV) neutron point sources at the
centre of a sphere of water, ordinary concrete or iron, the direct neutron
dose, the dose of the photons the neutrons make in the shield, and their sum,
per source neutron (ICRP-116 effective dose, AP), at the outer surface.
Neutron attenuation uses removal cross sections (no build-up); the secondary
photons are produced throughout the shield by the uncollided neutron flux and
reach the surface along every chord, attenuated without build-up.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import corvex_core as cx  # noqa: E402
from materials import IRON, ORDINARY_CONCRETE, WATER  # noqa: E402

SHIELDS = [("water", WATER), ("ordinary concrete", ORDINARY_CONCRETE), ("iron", IRON)]


def row(energy, name, material, thickness):
    r = cx.calculate_secondary_photon_dose(
        [cx.Layer(thickness, material)], cx.Source("neutron", energy), "AP")
    ratio = r.secondary_photon_dose / r.neutron_dose if r.neutron_dose > 0 else float("inf")
    print(f"{energy:>10.4g} {name:<18} {thickness:6.0f} {r.neutron_dose:12.3e} "
          f"{r.secondary_photon_dose:12.3e} {r.total_dose:12.3e} {ratio:10.3g}")


def main():
    print("Doses per source neutron at the outer surface (Sv, AP)")
    print(f"{'E_n/eV':>10} {'shield':<18} {'t/cm':>6} {'neutron':>12} {'sec. photon':>12} "
          f"{'total':>12} {'photon/n':>10}")
    for energy in (14.1e6, 2e6):
        for name, material in SHIELDS:
            for thickness in (20.0, 50.0, 100.0):
                row(energy, name, material, thickness)
    row(0.0253, "water", WATER, 20.0)


if __name__ == "__main__":
    main()
