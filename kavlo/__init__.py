"""kavlo: find, check and split FIX messages in raw bytes; names are loaded from their modules on first use."""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

# The one place the version is written: CMake, pyproject.toml (through scikit-build-core) and
# kavlo._core.version() read it from this line.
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

# Spelled out (the same names as _EXPORTS) so that type checkers and stubtest can read it.
__all__ = [
    "__version__",
    "Garble",
    "MessageStream",
    "RawMessage",
    "Tokenizer",
    "MALFORMED_TAG",
    "FrameError",
    "GarbledError",
    "GarbledReason",
    "IncompleteError",
    "TooLargeToIndexError",
    "TrailingBytesError",
]

if TYPE_CHECKING:
    # Type checkers see the real names (re-exported); at run time __getattr__ below loads them on first use.
    from kavlo._core import MALFORMED_TAG as MALFORMED_TAG
    from kavlo._core import Garble as Garble
    from kavlo._core import MessageStream as MessageStream
    from kavlo._core import RawMessage as RawMessage
    from kavlo._core import Tokenizer as Tokenizer
    from kavlo.errors import FrameError as FrameError
    from kavlo.errors import GarbledError as GarbledError
    from kavlo.errors import GarbledReason as GarbledReason
    from kavlo.errors import IncompleteError as IncompleteError
    from kavlo.errors import TooLargeToIndexError as TooLargeToIndexError
    from kavlo.errors import TrailingBytesError as TrailingBytesError


def __getattr__(name: str) -> Any:
    module_name = _EXPORTS.get(name)
    if module_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{module_name}"), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_EXPORTS})
