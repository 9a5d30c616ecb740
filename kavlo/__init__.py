"""kavlo: find, check and split FIX messages in raw bytes; names are loaded from their modules on first use."""

from __future__ import annotations

import importlib
from typing import Any

__version__ = "0.1.0"

# Nothing is imported eagerly: kavlo._core must import even when kavlo.errors cannot, and the other way round.
_EXPORTS: dict[str, str] = {
    "Garble": "_core",
    "MessageStream": "_core",
    "RawMessage": "_core",
    "Tokenizer": "_core",
    "MALFORMED_TAG": "_core",
    "FrameError": "errors",
    "GarbledError": "errors",
    "GarbledReason": "errors",
    "IncompleteError": "errors",
    "TooLargeToIndexError": "errors",
    "TrailingBytesError": "errors",
}

__all__ = ["__version__", *_EXPORTS]


def __getattr__(name: str) -> Any:
    module_name = _EXPORTS.get(name)
    if module_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{module_name}"), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_EXPORTS})
