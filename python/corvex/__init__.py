"""corvex: point-kernel shielding beside Monte Carlo.

The compiled core, ``corvex_core``, computes transmission, uncollided flux and
dose behind concentric spherical shells, the coupled neutron -> secondary
photon dose, build-up records and fits, and weight-window plans. This package
is everything around it that a shielding analyst works with: sources, named
materials, units, arrays, a command line, plots and the bridge to OpenMC.
"""

__version__ = "0.2.0"
