"""Shield materials used by the examples.

Compositions are mass fractions by element unless stated otherwise.
"""

import corvex_core as cx

# Light water at room temperature.
WATER = cx.Material({"H2O": 1.0}, 1.0)

# Ordinary (Portland) concrete, PNNL-15870 "Concrete, Portland" in mass
# fractions, density 2.3 g/cm3. NIST's "Concrete, Ordinary" is a different
# mix (2.2 % hydrogen by mass against 1 % here); it is available as
# corvex.material("Concrete, Ordinary (NIST)").
ORDINARY_CONCRETE = cx.Material(
    {
        "H": 0.010000,
        "C": 0.001000,
        "O": 0.529107,
        "Na": 0.016000,
        "Mg": 0.002000,
        "Al": 0.033872,
        "Si": 0.337021,
        "K": 0.013000,
        "Ca": 0.044000,
        "Fe": 0.014000,
    },
    2.3,
)

# Austenitic stainless steel, type 304 (nominal), density 8.0 g/cm3.
STAINLESS_304 = cx.Material({"Fe": 0.695, "Cr": 0.190, "Ni": 0.095, "Mn": 0.020}, 8.0)

# Lead, density 11.35 g/cm3.
LEAD = cx.Material({"Pb": 1.0}, 11.35)

# Iron, density 7.874 g/cm3.
IRON = cx.Material({"Fe": 1.0}, 7.874)
