"""``python -m corvex.openmc NAMES... [--out DIR]``: build an OpenMC library."""

from .library import _main

raise SystemExit(_main())
