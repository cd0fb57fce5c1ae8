"""The bridge to OpenMC: same data, same shields, build-up campaigns and
weight windows.

* :mod:`corvex.openmc.library` builds an OpenMC HDF5 library from the same
  evaluated files as corvex's compiled tables (``build_library``);
* :mod:`corvex.openmc.model` turns ``Layer`` lists and a source into an
  OpenMC model with outer-surface tallies (``shield_model``,
  ``to_openmc_material``);
* :mod:`corvex.openmc.campaign` runs build-up campaigns and writes
  ``BuildupResult`` records (``run_buildup_campaign``);
* :mod:`corvex.openmc.weight_windows` converts weight-window plans for
  OpenMC (``to_openmc``) and builds corrected plans whose importance
  includes build-up (``corrected_plan``).

OpenMC itself is an optional dependency (``pip install .[openmc]``); it is
imported only when a model is built or run.
"""

from .library import Library, build_library, default_library_dir
from .model import ShieldModel, shield_model, to_openmc_material
from .run import RunResult, RunSpec, execute
from .campaign import Campaign, run_buildup_campaign, run_specs
from .weight_windows import WindowPlan, corrected_plan, to_openmc

__all__ = [
    "Library", "build_library", "default_library_dir",
    "ShieldModel", "shield_model", "to_openmc_material",
    "RunResult", "RunSpec", "execute",
    "Campaign", "run_buildup_campaign", "run_specs",
    "WindowPlan", "corrected_plan", "to_openmc",
]
