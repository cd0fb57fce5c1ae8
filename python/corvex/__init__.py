"""corvex: point-kernel shielding beside Monte Carlo.

The compiled core, ``corvex_core``, computes transmission, uncollided flux and
dose behind concentric spherical shells, the coupled neutron -> secondary
photon dose, build-up records and fits, and weight-window plans. This package
is everything around it that a shielding analyst works with: sources, named
materials, units, arrays, a command line, plots and the bridge to OpenMC.
"""

__version__ = "0.2.0"

from .units import UnitError, UnitWarning  # noqa: E402
from .nuclides import Inventory, Nuclide, nuclide  # noqa: E402
from .sources import Source  # noqa: E402
from .materials import CompositionWarning, composition, material  # noqa: E402
from .materials import search as search_materials  # noqa: E402
from .responses import response  # noqa: E402
from .calc import (  # noqa: E402
    BuildupProvider, DoseCurve, DoseResult, ThicknessSolution, attenuation_coefficient,
    dose, dose_curve, installed_buildup, layers, solve_thickness, transmission,
)
from . import buildup  # noqa: E402  (corvex.buildup.factor, provider: the build-up library)

__all__ = [
    "Source", "Inventory", "Nuclide", "nuclide", "material", "composition", "search_materials",
    "response", "dose", "dose_curve", "solve_thickness", "attenuation_coefficient",
    "transmission", "layers", "installed_buildup", "BuildupProvider", "DoseResult",
    "DoseCurve", "ThicknessSolution", "UnitError", "UnitWarning", "CompositionWarning",
    "buildup",
]
