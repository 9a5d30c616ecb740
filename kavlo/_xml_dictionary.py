"""Reads a FIX dictionary in the QuickFIX XML format into the layout form of kavlo/_data (see _dictionary)."""

from __future__ import annotations

import os
import re
from typing import Any
from xml.etree import ElementTree

# The root element: <fix type="FIX|FIXT" major="4" minor="4" [servicepack="0"]>.
_VERSION_PARTS = re.compile(r"[0-9]{1,3}")
_DOCTYPE = re.compile(rb"<!(DOCTYPE|ENTITY)", re.IGNORECASE)
# A file larger than this is no dictionary (the largest standard one is about 2 MB).
MAX_BYTES = 64 << 20


class DictionaryError(ValueError):
    """An XML dictionary that cannot be read: malformed XML, or a layout that names what it lacks."""


class XmlDictionary:
    """What one XML file defines: version, fields (tag: (name, type)), enumerated values, and the
    layouts as a layout file's object ({"version", "header", "trailer", "messages", "components"})."""

    def __init__(self, version: str, kind: str, fields: dict[int, tuple[str, str]], values: dict[int, dict[bytes, str]], data: dict[str, Any]) -> None:
        self.version = version
        self.kind = kind
        self.fields = fields
        self.values = values
        self.data = data


def read(path: str | os.PathLike[str]) -> XmlDictionary:
    """Read the dictionary in this file; DictionaryError names the file and what is wrong.

    A DOCTYPE or ENTITY declaration is refused: nothing in a dictionary needs one, and refusing
    them keeps the parser from expanding entities (no billion laughs, no external files)."""
    name = os.fspath(path)
    with open(name, "rb") as file:
        text = file.read(MAX_BYTES + 1)
    if len(text) > MAX_BYTES:
        raise DictionaryError(f"{name}: larger than {MAX_BYTES >> 20} MiB, not a FIX dictionary")
    if _DOCTYPE.search(text):
        raise DictionaryError(f"{name}: a DOCTYPE or ENTITY declaration is not allowed in a FIX dictionary")
    try:
        root = ElementTree.fromstring(text)
    except ElementTree.ParseError as error:
        raise DictionaryError(f"{name}: not well-formed XML: {error}") from None
    try:
        return _dictionary(root)
    except DictionaryError as error:
        raise DictionaryError(f"{name}: {error}") from None


def _attribute(element: ElementTree.Element, key: str) -> str:
    value = element.get(key)
    if value is None or not value.strip():
        raise DictionaryError(f"<{element.tag}> lacks its {key!r} attribute")
    return value.strip()


def _version(root: ElementTree.Element) -> tuple[str, str]:
    if root.tag != "fix":
        raise DictionaryError(f"the root element is <{root.tag}>, not <fix>")
    kind = (root.get("type") or "FIX").strip()
    if kind not in ("FIX", "FIXT"):
        raise DictionaryError(f"type {kind!r} is neither FIX nor FIXT")
    major, minor = _attribute(root, "major"), _attribute(root, "minor")
    pack = (root.get("servicepack") or "0").strip()
    if not all(_VERSION_PARTS.fullmatch(part) for part in (major, minor, pack)):
        raise DictionaryError(f"major {major!r}, minor {minor!r} and servicepack {pack!r} must be numbers")
    version = f"{kind}.{major}.{minor}" + (f"SP{int(pack)}" if int(pack) else "")
    return version, kind


def _dictionary(root: ElementTree.Element) -> XmlDictionary:
    version, kind = _version(root)
    fields: dict[int, tuple[str, str]] = {}
    numbers: dict[str, int] = {}
    values: dict[int, dict[bytes, str]] = {}
    for field in root.findall("fields/field"):
        number_text, name, kind_text = _attribute(field, "number"), _attribute(field, "name"), _attribute(field, "type")
        if not number_text.isdigit() or not 0 < int(number_text) <= 0xFFFFFFFF:
            raise DictionaryError(f"field {name!r} has the number {number_text!r}, not a tag from 1 to 4294967295")
        tag = int(number_text)
        if tag in fields or name in numbers:
            raise DictionaryError(f"field {name!r} ({tag}) is defined twice")
        fields[tag] = (name, kind_text.upper())
        numbers[name] = tag
        for value in field.findall("value"):
            enum = value.get("enum")
            if enum is None or enum == "":
                raise DictionaryError(f"a value of field {name!r} lacks its 'enum' attribute")
            try:
                encoded = enum.encode("latin-1")
            except UnicodeEncodeError:
                raise DictionaryError(f"value {enum!r} of field {name!r} is not latin-1 text") from None
            values.setdefault(tag, {})[encoded] = (value.get("description") or "").strip() or enum
    reader = _Layouts(numbers)
    components = {}
    for component in root.findall("components/component"):
        name = _attribute(component, "name")
        if name in components:
            raise DictionaryError(f"component {name!r} is defined twice")
        components[name] = component
    reader.components = components
    data: dict[str, Any] = {"version": version, "components": {}, "messages": {}}
    for part in ("header", "trailer"):
        element = root.find(part)
        if element is not None:
            data[part] = reader.layout(element, part)
    for name in components:
        data["components"][name] = reader.component(name, ())
    for message in root.findall("messages/message"):
        name, msg_type = _attribute(message, "name"), _attribute(message, "msgtype")
        if msg_type in data["messages"]:
            raise DictionaryError(f"MsgType {msg_type!r} is defined twice")
        category = (message.get("msgcat") or "app").strip()
        data["messages"][msg_type] = [name, category, reader.layout(message, f"message {name}")]
    return XmlDictionary(version, kind, fields, values, data)


class _Layouts:
    """Turns the elements of a layout into the compact form, names into tag numbers, checking
    that every field is defined, every group has entries and no component contains itself."""

    def __init__(self, numbers: dict[str, int]) -> None:
        self.numbers = numbers
        self.components: dict[str, ElementTree.Element] = {}
        self.done: dict[str, list[Any]] = {}

    def component(self, name: str, within: tuple[str, ...]) -> list[Any]:
        if name in within:
            raise DictionaryError(f"component {name!r} contains itself ({' > '.join((*within, name))})")
        found = self.done.get(name)
        if found is None:
            element = self.components.get(name)
            if element is None:
                raise DictionaryError(f"component {name!r} is used but not defined")
            found = self.done[name] = self.layout(element, f"component {name}", (*within, name))
        return found

    def layout(self, element: ElementTree.Element, where: str, within: tuple[str, ...] = ()) -> list[Any]:
        out: list[Any] = []
        for child in element:
            name = _attribute(child, "name")
            required = 1 if (child.get("required") or "N").strip().upper() == "Y" else 0
            if child.tag == "component":
                self.component(name, within)
                out.append([name, required])
                continue
            tag = self.numbers.get(name)
            if tag is None:
                raise DictionaryError(f"{where} uses the field {name!r}, which <fields> does not define")
            if child.tag == "field":
                out.append([tag, required])
            elif child.tag == "group":
                entries = self.layout(child, f"{where}, group {name}", within)
                if not entries:
                    raise DictionaryError(f"{where}: group {name!r} has no fields")
                out.append([tag, required, entries])
            else:
                raise DictionaryError(f"{where}: <{child.tag}> is neither a field, a group nor a component")
        return out
