"""Imports of the optional dependencies, each failing with an ImportError that names its extra."""

from __future__ import annotations

import importlib
from types import ModuleType

# Which extra of kavlo brings each optional module.
_EXTRA_OF = {
    "pyarrow": "arrow",
    "pyarrow.parquet": "arrow",
    "pyarrow.csv": "arrow",
    "dask": "dask",
    "dask.dataframe": "dask",
    "pandas": "dask",
}


def require(module: str, feature: str) -> ModuleType:
    """Import an optional module for `feature`, or raise ImportError saying which extra to install."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        extra = _EXTRA_OF[module]
        raise ImportError(
            f"{feature} needs the optional package {module.split('.')[0]!r}; "
            f"install it with: pip install 'kavlo[{extra}]'",
            name=module,
        ) from error
