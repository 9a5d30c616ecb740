"""kavlo: find, check and split FIX messages in raw bytes; names are loaded from their modules on first use."""

from __future__ import annotations

import importlib
import importlib.machinery
import os
from typing import TYPE_CHECKING, Any

# The one place the version is written: CMake, pyproject.toml (through scikit-build-core) and
# kavlo._core.version() read it from this line.
__version__ = "0.1.0"


def _check_not_an_unbuilt_source_folder() -> None:
    """Fails clearly when this is the clone's kavlo/ folder, found before the installed package, with no module built.

    Python puts the working folder first on the import path (`python -m`, `python -c`, the REPL), so
    from the clone's root `import kavlo` finds the sources, where kavlo._core is not built.
    """
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(here)
    if not (os.path.isfile(os.path.join(root, "CMakeLists.txt")) and os.path.isdir(os.path.join(root, "kavlo-message"))):
        return
    if any(os.path.exists(os.path.join(here, "_core" + suffix)) for suffix in importlib.machinery.EXTENSION_SUFFIXES):
        return
    raise ImportError(
        f"kavlo was imported from its source folder {here}, where kavlo._core is not built: Python looks in "
        "the working folder before the installed packages, so the sources hide an installed kavlo. Run Python "
        "from another folder (the installed `kavlo` command works from anywhere), or build in place with "
        "`make build`.",
        name="kavlo._core",
        path=here,
    )


_check_not_an_unbuilt_source_folder()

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
    "Group": "_groups",
    "GroupEntry": "_groups",
    "Sections": "_groups",
    "fix_json": "_groups",
    "groups": "_groups",
    "sections": "_groups",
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
    "Group",
    "GroupEntry",
    "Sections",
    "fix_json",
    "groups",
    "sections",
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
    from kavlo._groups import Group as Group
    from kavlo._groups import GroupEntry as GroupEntry
    from kavlo._groups import Sections as Sections
    from kavlo._groups import fix_json as fix_json
    from kavlo._groups import groups as groups
    from kavlo._groups import sections as sections


def __getattr__(name: str) -> Any:
    module_name = _EXPORTS.get(name)
    if module_name is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(f"{__name__}.{module_name}"), name)
    if module_name == "_core":
        from kavlo import _pickle  # RawMessage pickles once anything can make one

        _pickle.register()
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_EXPORTS})
