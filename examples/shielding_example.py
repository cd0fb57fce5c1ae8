"""Example: resolve common shield materials into nuclide mass fractions."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from materials import ORDINARY_CONCRETE, STAINLESS_304, WATER  # noqa: E402


def show(name, material):
    print(f"{name}: {material!r}")
    fractions = material.nuclide_mass_fractions()
    for nuclide, w in sorted(fractions.items()):
        print(f"    {nuclide:<8} {w:10.6f}")
    print(f"    {'total':<8} {sum(fractions.values()):10.6f}")


def main():
    show("Water", WATER)
    show("Ordinary concrete", ORDINARY_CONCRETE)
    show("Stainless steel 304", STAINLESS_304)


if __name__ == "__main__":
    main()
