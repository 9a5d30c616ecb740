"""Writes the inputs of bench/validate_peer: clean generated frames of one version, the compiled
router and unit of its built-in dictionary, and the same dictionary in the QuickFIX XML format."""

from __future__ import annotations

import argparse
import os
import struct
import sys
from typing import Any
from xml.sax.saxutils import quoteattr

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from kavlo._validation import Plan, compile_unit  # noqa: E402
from kavlo.dictionary import Dictionary  # noqa: E402


def layout_xml(dictionary: Dictionary, layout: list[Any], indent: str) -> list[str]:
    lines = []
    for entry in layout:
        required = "Y" if entry[1] else "N"
        if isinstance(entry[0], str):
            lines.append(f"{indent}<component name={quoteattr(entry[0])} required={quoteattr(required)}/>")
            continue
        name = quoteattr(dictionary.name(entry[0]) or str(entry[0]))
        if len(entry) == 3:
            lines.append(f"{indent}<group name={name} required={quoteattr(required)}>")
            lines += layout_xml(dictionary, entry[2], indent + "  ")
            lines.append(f"{indent}</group>")
        else:
            lines.append(f"{indent}<field name={name} required={quoteattr(required)}/>")
    return lines


def quickfix_xml(dictionary: Dictionary) -> str:
    """The dictionary in the QuickFIX XML format (a FIX 4.x version, with its own header)."""
    layouts = dictionary.layouts
    major, minor = dictionary.version.split(".")[1:3]
    lines = [f'<fix type="FIX" major="{major}" minor="{minor[0]}" servicepack="0">', "  <header>"]
    lines += layout_xml(dictionary, layouts._header or [], "    ")
    lines += ["  </header>", "  <trailer>"]
    lines += layout_xml(dictionary, layouts._trailer or [], "    ")
    lines += ["  </trailer>", "  <messages>"]
    for msg_type, (name, category, body) in layouts._messages.items():
        lines.append(f"    <message name={quoteattr(name)} msgtype={quoteattr(msg_type)} msgcat={quoteattr(category)}>")
        lines += layout_xml(dictionary, body, "      ")
        lines.append("    </message>")
    lines += ["  </messages>", "  <components>"]
    for name, layout in layouts._components.items():
        lines.append(f"    <component name={quoteattr(name)}>")
        lines += layout_xml(dictionary, layout, "      ")
        lines.append("    </component>")
    lines += ["  </components>", "  <fields>"]
    for tag, (name, kind) in sorted(dictionary.fields().items()):
        values = dictionary.enumeration(tag)
        if not values:
            lines.append(f"    <field number='{tag}' name={quoteattr(name)} type={quoteattr(kind)}/>")
            continue
        lines.append(f"    <field number='{tag}' name={quoteattr(name)} type={quoteattr(kind)}>")
        for value, description in sorted(values.items()):
            lines.append(f"      <value enum={quoteattr(value.decode('latin-1'))} description={quoteattr(description)}/>")
        lines.append("    </field>")
    lines += ["  </fields>", "</fix>"]
    return "\n".join(lines) + "\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("out")
    parser.add_argument("--version", default="FIX.4.4")
    parser.add_argument("--frames", type=int, default=50000)
    parser.add_argument("--mutants", type=int, default=0, help="also write mutants.bin: this many mutated frames (faults planted)")
    options = parser.parse_args()
    from test_validation import clean_messages

    os.makedirs(options.out, exist_ok=True)
    dictionary = Dictionary.builtin(options.version)
    made = clean_messages(options.version, 10000)
    with open(os.path.join(options.out, "frames.bin"), "wb") as file:
        for index in range(options.frames):
            frame = made[index % len(made)].bytes
            file.write(struct.pack("<I", len(frame)) + frame)
    if options.mutants:
        import random

        import kavlo
        from test_validation import message, mutants

        rng = random.Random(1)
        with open(os.path.join(options.out, "mutants.bin"), "wb") as file:
            written = 0
            for fields in mutants(made, rng, options.mutants * 2):
                try:
                    frame = message(fields, options.version.encode()).bytes
                except kavlo.FrameError:
                    continue
                file.write(struct.pack("<I", len(frame)) + frame)
                written += 1
                if written == options.mutants:
                    break
    plan = Plan(dictionary, "FIX.5.0SP2")
    with open(os.path.join(options.out, "router.bin"), "wb") as file:
        file.write(plan.router_block())
    for index in range(plan.unit_count):
        with open(os.path.join(options.out, f"unit-{index}.bin"), "wb") as file:
            file.write(compile_unit(plan.unit(index)))
    with open(os.path.join(options.out, "quickfix.xml"), "w", encoding="utf-8") as file:
        file.write(quickfix_xml(dictionary))
    print(f"validate_inputs: {options.frames} frames of {len(made)} message types of {options.version} in {options.out}")


if __name__ == "__main__":
    main()
