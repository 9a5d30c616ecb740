"""copy.replace() for the package's dataclasses on every interpreter, so 3.12 and 3.13 show one surface."""

from __future__ import annotations

import dataclasses
from typing import Any, Self


class Replaceable:
    """A dataclass base whose __replace__ (what copy.replace calls) exists before Python 3.13 too."""

    __slots__ = ()

    def __replace__(self, **changes: Any) -> Self:
        return dataclasses.replace(self, **changes)  # type: ignore[type-var]
