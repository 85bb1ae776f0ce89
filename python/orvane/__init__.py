"""orvane: the compiled core of a structure-from-motion toolkit.

The extension registers its submodules as ``orvane._orvane.<area>`` while their classes pickle under
``orvane.<area>``; entering each submodule under that name too makes ``import orvane.geometry`` and
unpickling reach the very same module object.
"""

import sys as _sys

from . import _orvane

for _area in (
    "geometry",
    "io",
    "sift",
    "reconstruction",
    "patches",
    "bench",
    "matching",
    "analysis",
    "flow",
    "spatial",
    "spherical",
):
    _module = getattr(_orvane, _area)
    _sys.modules.setdefault(__name__ + "." + _area, _module)
    globals()[_area] = _module

ProgressCounter = _orvane.ProgressCounter
THUMBNAIL_SIZE = _orvane.THUMBNAIL_SIZE
build_profile = _orvane.build_profile
run_explorer = _orvane.run_explorer

del _sys, _area, _module
