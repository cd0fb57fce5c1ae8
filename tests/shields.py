"""Shield materials shared by the coupled-dose and planning tests."""

import corvex_core as cx

WATER = cx.Material({"H2O": 1.0}, 1.0)
IRON = cx.Material({"Fe": 1.0}, 7.874)
# Ordinary concrete, 2.3 g/cm3 (mass fractions).
CONCRETE = cx.Material(
    {"H": 0.01, "C": 0.001, "O": 0.529107, "Na": 0.016, "Mg": 0.002, "Al": 0.033872,
     "Si": 0.337021, "K": 0.013, "Ca": 0.044, "Fe": 0.014},
    2.3,
)
