"""The shipped FIX dictionary (kavlo/_data, made by scripts/generate-dictionary), read on first use: tables and message layouts."""

from __future__ import annotations

import os
from typing import Any

_DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_data")

# The versions with layouts; FIX 5.0 messages travel under FIXT.1.1, whose header and trailer they take.
VERSIONS = ("FIX.4.0", "FIX.4.1", "FIX.4.2", "FIX.4.3", "FIX.4.4", "FIX.5.0", "FIX.5.0SP1", "FIX.5.0SP2", "FIXT.1.1")
SESSION_VERSION = "FIXT.1.1"
DEFAULT_APPLICATION_VERSION = "FIX.5.0SP2"
# ApplVerID (1128) values and the versions they name (FIX_LATEST is the newest one shipped).
APPL_VER_IDS = {
    b"2": "FIX.4.0", b"3": "FIX.4.1", b"4": "FIX.4.2", b"5": "FIX.4.3", b"6": "FIX.4.4",
    b"7": "FIX.5.0", b"8": "FIX.5.0SP1", b"9": "FIX.5.0SP2", b"10": "FIX.5.0SP2",
}  # fmt: skip


def table_bytes(name: str) -> bytes:
    """A shipped table's bytes, its "#" line first (checked)."""
    with open(os.path.join(_DATA, name), "rb") as file:
        text = file.read()
    if not text.startswith(b"#"):
        raise RuntimeError(f"kavlo: the shipped table {name} lacks its header line")
    return text


def rows(name: str) -> list[list[str]]:
    """The tab-separated rows of a shipped table, behind its "#" line."""
    with open(os.path.join(_DATA, name), "rb") as file:
        text = file.read().decode("ascii")
    if not text.startswith("#"):
        raise RuntimeError(f"kavlo: the shipped table {name} lacks its header line")
    lines = text.splitlines()
    del lines[0]
    return [line.split("\t") for line in lines]


def columns(name: str, width: int) -> list[list[str]]:
    """The `width` columns of a shipped table, behind its "#" line: one split of the whole text,
    then a slice per column (a third of the time of splitting each row)."""
    with open(os.path.join(_DATA, name), "rb") as file:
        text = file.read().decode("ascii")
    if not text.startswith("#"):
        raise RuntimeError(f"kavlo: the shipped table {name} lacks its header line")
    body = text[text.index("\n") + 1 :].rstrip("\n")
    cells = body.replace("\n", "\t").split("\t") if body else []
    if len(cells) % width:
        raise RuntimeError(f"kavlo: the shipped table {name} has rows of other than {width} columns")
    return [cells[column::width] for column in range(width)]


class Scope:
    """What may appear at one level of a message: its fields and groups (a group's own scope by count tag).

    `delimiter` is the tag that opens each entry of a group (0 for a header, body or trailer)."""

    __slots__ = ("name", "members", "delimiter", "required")

    def __init__(self, name: str, delimiter: int) -> None:
        self.name = name
        self.members: dict[int, Scope | None] = {}
        self.delimiter = delimiter
        self.required: list[int] = []


def layout_data(version: str) -> dict[str, Any]:
    """The shipped layout file of a version, as its JSON object."""
    import json  # here, so that the tables alone never import it

    with open(os.path.join(_DATA, f"layouts-{version}.json"), encoding="ascii") as file:
        data: dict[str, Any] = json.load(file)
    return data


class Layouts:
    """The layouts of one version, expanded into scopes on demand (components in place).

    `data` is a layout file's object (the shipped one of `version` when not given); a dictionary
    read from XML gives its own in the same form."""

    def __init__(self, version: str, data: dict[str, Any] | None = None) -> None:
        if data is None:
            data = layout_data(version)
        self.version = version
        self._messages: dict[str, list[Any]] = data["messages"]
        self._components: dict[str, list[Any]] = data["components"]
        self._header: list[Any] | None = data.get("header")
        self._trailer: list[Any] | None = data.get("trailer")
        self._bodies: dict[str, Scope | None] = {}
        self._sections: dict[str, Scope] = {}
        self._component_groups: dict[str, frozenset[int]] = {}

    def msg_types(self) -> list[str]:
        """The MsgTypes this version defines, in the dictionary's order."""
        return list(self._messages)

    def top_groups(self, msg_type: str) -> frozenset[int]:
        """The count tags of the groups at the top level of a message's body (components expanded),
        found without building its scope; empty for a MsgType this version lacks."""
        message = self._messages.get(msg_type)
        return self._groups_of(message[2]) if message is not None else frozenset()

    def _groups_of(self, layout: list[Any]) -> frozenset[int]:
        found: set[int] = set()
        for entry in layout:
            key = entry[0]
            if isinstance(key, str):
                known = self._component_groups.get(key)
                if known is None:
                    known = self._component_groups[key] = self._groups_of(self._components[key])
                found |= known
            elif len(entry) == 3:
                found.add(key)
        return frozenset(found)

    @property
    def has_header(self) -> bool:
        return self._header is not None

    def message_name(self, msg_type: str) -> str | None:
        message = self._messages.get(msg_type)
        return message[0] if message is not None else None

    def body(self, msg_type: str) -> Scope | None:
        """The scope of a message's body, or None when this version does not define the MsgType."""
        if msg_type not in self._bodies:
            message = self._messages.get(msg_type)
            self._bodies[msg_type] = None if message is None else self._scope(message[0], 0, message[2])
        return self._bodies[msg_type]

    def section(self, part: str) -> Scope:
        """The scope of the "header" or "trailer" (a version without its own has an empty one)."""
        scope = self._sections.get(part)
        if scope is None:
            layout = self._header if part == "header" else self._trailer
            scope = self._sections[part] = self._scope(part, 0, layout or [])
        return scope

    def _scope(self, name: str, delimiter: int, layout: list[Any]) -> Scope:
        scope = Scope(name, delimiter)
        self._fill(scope, layout, True)
        return scope

    def _fill(self, scope: Scope, layout: list[Any], required: bool) -> None:
        for entry in layout:
            key, needed = entry[0], required and bool(entry[1])
            if isinstance(key, str):
                self._fill(scope, self._components[key], needed)
                continue
            if len(entry) == 3:
                scope.members[key] = self._scope(str(key), self._first_tag(entry[2]), entry[2])
            else:
                scope.members.setdefault(key, None)
            if needed:
                scope.required.append(key)

    def _first_tag(self, layout: list[Any]) -> int:
        key = layout[0][0]
        first: int = self._first_tag(self._components[key]) if isinstance(key, str) else key
        return first


_layouts: dict[str, Layouts] = {}


def layouts(version: str) -> Layouts | None:
    """The layouts of a version such as "FIX.4.4", read on first use; None for a version not shipped."""
    found = _layouts.get(version)
    if found is None and version in VERSIONS:
        found = _layouts[version] = Layouts(version)
    return found
