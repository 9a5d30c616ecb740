"""Validation against FIX dictionaries: planted faults, clean messages of every version, the native
validator against the reference model, a custom XML dictionary, and the command line's --validate."""

import functools
import json
import random
from pathlib import Path

import pytest

import kavlo
from kavlo import _dictionary
from kavlo._validation import FORMATS, MULTIPLE, Checker, Plan
from kavlo.cli import main
from kavlo.dictionary import Dictionary, DictionaryError, Problem, validate
from support import frame
from validation_reference import Reference

DATA = Path(__file__).parent / "data"
CUSTOM = DATA / "custom-fix44.xml"
TOKENIZER = kavlo.Tokenizer()
SOH = b"\x01"


def message(fields, begin=b"FIX.4.4"):
    return TOKENIZER.tokenize(frame(b"".join(b"%d=%b\x01" % field for field in fields), begin=begin))


HEAD = [(35, b"D"), (49, b"A"), (56, b"B"), (34, b"7"), (52, b"20240102-03:04:05.678")]
ORDER = [(11, b"ORD1"), (21, b"1"), (55, b"IBM"), (54, b"1"), (60, b"20240102-03:04:05"), (38, b"100"), (40, b"2"), (44, b"1.5")]
QUOTE_HEAD = [(35, b"i"), *HEAD[1:]]
PARTIES = [(453, b"2"), (448, b"P1"), (447, b"D"), (452, b"1"), (448, b"P2"), (447, b"D"), (452, b"3")]


def replaced(fields, tag, value):
    return [(t, value if t == tag else v) for t, v in fields]


def without(fields, tag):
    return [(t, v) for t, v in fields if t != tag]


# One planted fault of each kind in a clean FIX.4.4 NewOrderSingle, with exactly the problems it gives.
FAULTS = [
    ("clean", HEAD + ORDER + PARTIES, []),
    ("required in the body", HEAD + without(ORDER, 40), [("required_missing", 40, "OrdType", "required in the body")]),
    ("required in the header", without(HEAD, 49) + ORDER, [("required_missing", 49, "SenderCompID", "required in the header")]),
    (
        "required in a group entry",
        QUOTE_HEAD + [(117, b"Q"), (296, b"1"), (302, b"S1"), (295, b"1"), (299, b"E1")],
        [("required_missing", 304, "TotNoQuoteEntries", "required in entry 1 of NoQuoteSets (296)")],
    ),
    (
        "nested group count",
        QUOTE_HEAD + [(117, b"Q"), (296, b"1"), (302, b"S1"), (304, b"1"), (295, b"2"), (299, b"E1")],
        [("group_count", 295, "NoQuoteEntries", "the count is 2 but 1 entries follow (in entry 1 of NoQuoteSets (296))")],
    ),
    (
        "tag not defined",
        HEAD + ORDER + [(112, b"T")],
        [("tag_not_defined", 112, "TestReqID", "a tag that MsgType 'D' does not define")],
    ),
    (
        "user-defined tag",
        HEAD + ORDER + [(5001, b"x"), (20001, b"y")],
        [
            ("user_defined_tag", 5001, None, "a user-defined tag that MsgType 'D' does not define"),
            ("user_defined_tag", 20001, None, "a user-defined tag that MsgType 'D' does not define"),
        ],
    ),
    (
        "group count",
        HEAD + ORDER + replaced(PARTIES, 453, b"3"),
        [("group_count", 453, "NoPartyIDs", "the count is 3 but 2 entries follow")],
    ),
    (
        "group delimiter",
        HEAD + ORDER + [(453, b"2"), (448, b"P1"), (452, b"1"), (447, b"D"), (452, b"3")],
        [("group_delimiter", 452, "PartyRole", "entry 2 of NoPartyIDs (453) begins with it, not with the group's delimiter")],
    ),
    (
        "value not enumerated",
        HEAD + replaced(ORDER, 54, b"Z"),
        [("value_not_enumerated", 54, "Side", "'Z' is not one of its values (in the body)")],
    ),
    ("INT", HEAD + ORDER + [(423, b"1x")], [("bad_value", 423, "PriceType", "'1x' is not a valid INT (in the body)")]),
    ("SEQNUM", replaced(HEAD, 34, b"-7") + ORDER, [("bad_value", 34, "MsgSeqNum", "'-7' is not a valid SEQNUM (in the header)")]),
    ("NUMINGROUP", HEAD + ORDER + [(453, b"two")], [("bad_value", 453, "NoPartyIDs", "'two' is not a valid NUMINGROUP (in the body)")]),
    ("PRICE", HEAD + replaced(ORDER, 44, b"1.5.0"), [("bad_value", 44, "Price", "'1.5.0' is not a valid PRICE (in the body)")]),
    ("QTY", HEAD + replaced(ORDER, 38, b"1e3"), [("bad_value", 38, "OrderQty", "'1e3' is not a valid QTY (in the body)")]),
    ("AMT", HEAD + ORDER + [(12, b"+5")], [("bad_value", 12, "Commission", "'+5' is not a valid AMT (in the body)")]),
    ("FLOAT", HEAD + ORDER + [(228, b"1,5")], [("bad_value", 228, "Factor", "'1,5' is not a valid FLOAT (in the body)")]),
    ("BOOLEAN", HEAD + ORDER + [(114, b"y")], [("bad_value", 114, "LocateReqd", "'y' is not a valid BOOLEAN (in the body)")]),
    (
        "UTCTIMESTAMP",
        HEAD + replaced(ORDER, 60, b"20241301-03:04:05"),
        [("bad_value", 60, "TransactTime", "'20241301-03:04:05' is not a valid UTCTIMESTAMP (in the body)")],
    ),
    ("LOCALMKTDATE", HEAD + ORDER + [(432, b"2024-01-02")], [("bad_value", 432, "ExpireDate", "'2024-01-02' is not a valid LOCALMKTDATE (in the body)")]),
    ("MONTHYEAR", HEAD + ORDER + [(200, b"202413")], [("bad_value", 200, "MaturityMonthYear", "'202413' is not a valid MONTHYEAR (in the body)")]),
    ("CHAR", HEAD + replaced(ORDER, 40, b"22"), [("bad_value", 40, "OrdType", "'22' is not a valid CHAR (in the body)")]),
    ("empty value", HEAD + ORDER + [(58, b"")], [("empty_value", 58, "Text", "an empty value (in the body)")]),
    (
        "header field in the body",
        HEAD + ORDER[:2] + [(57, b"DESK")] + ORDER[2:],
        [("out_of_section", 57, "TargetSubID", "a header field after the body began")],
    ),
    (
        "repeated tag",
        HEAD + ORDER + [(58, b"a"), (58, b"b")],
        [("repeated_tag", 58, "Text", "a second Text (58) in the body, outside any repeating group")],
    ),
    (
        "unknown MsgType",
        replaced(HEAD, 35, b"ZZ"),
        [("unknown_msg_type", 35, "MsgType", "MsgType 'ZZ' is not a message of FIX.4.4")],
    ),
]


@pytest.mark.parametrize("fields, expected", [case[1:] for case in FAULTS], ids=[case[0] for case in FAULTS])
def test_planted_faults(fields, expected):
    assert validate(message(fields)) == [Problem(*problem) for problem in expected]


def test_fault_kinds_covered():
    kinds = {problem[0] for _, _, expected in FAULTS for problem in expected}
    assert kinds | {"unknown_version"} == set(kavlo.dictionary.PROBLEM_KINDS)


def test_trailer_field_before_the_body_and_unknown_version():
    # A trailer field (93) before body fields: those body fields come after the trailer began.
    found = validate(message(HEAD + [(93, b"1")] + ORDER))
    assert [(p.kind, p.tag) for p in found][:2] == [("out_of_section", 11), ("out_of_section", 21)]
    assert validate(message(HEAD, begin=b"FIX.9.9")) == [
        Problem("unknown_version", 8, None, "BeginString 'FIX.9.9' is not a version of the dictionaries")
    ]


# ---- clean messages of every version, generated from its layouts ----------------------------

SAMPLE = {1: b"1", 2: b"1", 3: b"1.5", 4: b"Y", 5: b"A", 6: b"20240102-03:04:05.678", 7: b"20240102", 8: b"202401"}


def _value(unit_fields, tag):
    form, values = unit_fields[tag]
    if values:
        return values[0]
    return SAMPLE.get(form & ~MULTIPLE & 0xFF, b"x")


class _Maker:
    """Fields of a clean message: each scope's required fields (and its delimiter) first, its groups last, two entries each."""

    def __init__(self, unit, skip):
        self.fields = unit.fields()
        self.skip = skip  # header and trailer tags, kept out of bodies

    def entry(self, scope, depth):
        plain, groups = [], []
        tags = [scope.delimiter] if scope.delimiter else []
        tags += [tag for tag in dict.fromkeys(scope.required) if tag != scope.delimiter]
        for tag in tags:
            inner = scope.members[tag]
            if tag in self.skip or self.fields[tag][0] == 0 and tag in _LENGTHS:
                raise _Unsuitable
            if inner is None:
                plain.append((tag, _value(self.fields, tag)))
            elif depth < 3:
                groups.append((tag, inner))
            else:
                raise _Unsuitable
        out = plain
        for tag, inner in groups:
            out += [(tag, b"2"), *self.entry(inner, depth + 1), *self.entry(inner, depth + 1)]
        return out


class _Unsuitable(Exception):
    pass


_LENGTHS = {96, 91, 213, 349, 351, 353, 355, 357, 359, 361, 363, 365, 446, 619, 622}


def clean_messages(version, count):
    plan = Plan(None, "FIX.5.0SP2" if not version.startswith("FIX.5") else version)
    index = dict(plan.versions)[version.encode()]
    unit = plan.unit(index)
    header, trailer, bodies = unit.scopes()
    skip = set(header.members) | set(trailer.members)
    maker = _Maker(unit, skip)
    head = [(tag, _value(maker.fields, tag)) for tag in dict.fromkeys(header.required) if tag not in (8, 9, 10, 35)]
    begin = b"FIXT.1.1" if version.startswith("FIX.5") else version.encode()
    if version.startswith("FIX.5"):
        head.append((1128, {v: k for k, v in _dictionary.APPL_VER_IDS.items()}[version]))
    made = []
    for msg_type, body in sorted(bodies.items()):
        if version.startswith("FIX.5") and msg_type in {b"0", b"1", b"2", b"3", b"4", b"5", b"A"}:
            continue
        try:
            fields = [(35, msg_type), *head, *maker.entry(body, 0)]
        except _Unsuitable:
            continue
        if any(tag in _LENGTHS for tag, _ in fields):
            continue
        made.append(message(fields, begin))
        if len(made) == count:
            break
    return made


@pytest.mark.parametrize("version", _dictionary.VERSIONS)
def test_clean_messages_of_each_version(version):
    made = clean_messages(version, 40)
    assert len(made) >= 4
    for found in made:
        assert validate(found) == [], found.bytes


# ---- the native validator against the reference model ---------------------------------------


def mutants(made, rng, count):
    for _ in range(count):
        fields = rng.choice(made).entries()[2:-1]
        for _ in range(rng.randint(1, 3)):
            where = rng.randrange(len(fields))
            tag, value = fields[where]
            choice = rng.randrange(6)
            if choice == 0 and len(fields) > 1:
                del fields[where]
            elif choice == 1:
                fields.insert(rng.randrange(len(fields) + 1), (tag, value))
            elif choice == 2:
                fields[where] = (tag, rng.choice([b"", b"-1", b"0", b"2", b"x", b"1.5", b"Y", b"20240102", b"202401w6"]))
            elif choice == 3:
                fields.insert(where, (rng.choice([5005, 20005, 9, 10, 52, 58, 448, 1128]), b"1"))
            elif choice == 4 and where + 1 < len(fields):
                fields[where], fields[where + 1] = fields[where + 1], fields[where]
            else:
                fields[where] = (tag, b"3")
        if fields and fields[0][0] == 35:
            yield fields


@pytest.mark.parametrize("version", ["FIX.4.0", "FIX.4.2", "FIX.4.4", "FIX.5.0SP2"])
def test_native_matches_reference(version):
    rng = random.Random(version)
    made = clean_messages(version, 30)
    begin = made[0].get(8)
    plan = Plan(None, "FIX.5.0SP2")
    native, reference = Checker(plan), Reference(plan)
    compared = 0
    for fields in mutants(made, rng, 400):
        try:
            mutant = message(fields, begin)
        except kavlo.FrameError:
            continue
        assert native.raw(mutant) == [(0, *p) for p in reference.problems(mutant.entries())], mutant.bytes
        compared += 1
    assert compared > 300


# ---- the screening that settles clean messages before the full walk --------------------------
# The native check first runs a screening that only answers "clean" (then no walk runs) or "not
# sure" (then the full walk reports). Its one duty: never "clean" for a message with a problem.


@functools.cache
def _checkers():
    """One native checker and one reference for every version (each loads units as it meets them)."""
    plan = Plan(None, "FIX.5.0SP2")
    return Checker(plan), Reference(plan)


def _screened(checker, message):
    checker.raw(message)  # loads the message's unit
    return checker._validator.screened_clean(message)


@pytest.mark.parametrize("version", _dictionary.VERSIONS)
def test_screening_never_passes_a_message_with_a_problem(version):
    rng = random.Random(f"screening {version}")
    made = clean_messages(version, 40)
    begin = made[0].get(8)
    checker, reference = _checkers()
    # It settles most clean messages itself (else it would only cost): groups one level deep included.
    assert sum(_screened(checker, m) for m in made) >= len(made) * 2 // 3
    passed = faulty = 0
    for fields in mutants(made, rng, 200):
        try:
            mutant = message(fields, begin)
        except kavlo.FrameError:
            continue
        problems = reference.problems(mutant.entries())
        faulty += bool(problems)
        if _screened(checker, mutant):
            assert problems == [], mutant.bytes
            passed += 1
    assert faulty > 100 and passed > 5


def test_screening_of_the_planted_faults():
    checker = _checkers()[0]
    for name, fields, expected in FAULTS:
        assert _screened(checker, message(fields)) == (expected == []), name


# ---- a custom XML dictionary -----------------------------------------------------------------

DESK_HEAD = [(35, b"U1"), (49, b"A"), (56, b"B"), (34, b"1"), (52, b"20240102-03:04:05")]
DESK = [(11, b"O1"), (5001, b"R"), (5002, b"2"), (5003, b"L1"), (687, b"10"), (5003, b"L2"), (687, b"5"), (5001, b"G")]


def test_custom_dictionary_read():
    custom = Dictionary.from_xml(CUSTOM)
    assert (custom.version, custom.kind, custom.has_header) == ("FIX.4.4", "FIX", True)
    assert custom.field("DeskColour") == (5001, "DeskColour", "CHAR", {b"R": "RED", b"G": "GREEN"})
    assert custom.messages() == {"0": "Heartbeat", "U1": "DeskOrder"}


CUSTOM_FAULTS = [
    ("clean", DESK, []),
    ("custom value", replaced(DESK, 5001, b"X"), [("value_not_enumerated", 5001, "DeskColour"), ("value_not_enumerated", 5001, "DeskColour")]),
    ("custom group count", replaced(DESK, 5002, b"3"), [("group_count", 5002, "NoDeskLegs")]),
    ("required in a custom entry", DESK[:4] + DESK[5:], [("required_missing", 687, "LegQty")]),
    ("required from a component", without(DESK, 5001), [("required_missing", 5001, "DeskColour")]),
    ("undefined", DESK + [(58, b"t")], [("tag_not_defined", 58, None)]),
]


@pytest.mark.parametrize("fields, expected", [case[1:] for case in CUSTOM_FAULTS], ids=[case[0] for case in CUSTOM_FAULTS])
def test_custom_dictionary_validation(fields, expected):
    custom = Dictionary.from_xml(CUSTOM)
    found = validate(message(DESK_HEAD + fields), custom)
    assert [(p.kind, p.tag, p.name) for p in found] == expected


def test_custom_dictionary_groups():
    custom = Dictionary.from_xml(CUSTOM)
    legs = kavlo.groups(message(DESK_HEAD + DESK), "NoDeskLegs", dictionary=custom)
    assert (legs.count, [entry.get(5003) for entry in legs], legs.problems) == (2, [b"L1", b"L2"], [])
    assert legs[1].get(5001) == b"G"
    # The built-in dictionary knows no such group.
    with pytest.raises(ValueError):
        kavlo.groups(message(DESK_HEAD + DESK), 5002)


BAD_XML = [
    (b"<fix major='4' minor='4'><fields>", "not well-formed XML"),
    (b"<!DOCTYPE fix [<!ENTITY a 'b'>]><fix major='4' minor='4'/>", "DOCTYPE or ENTITY"),
    (b"<fox major='4' minor='4'/>", "not <fix>"),
    (b"<fix type='FIXX' major='4' minor='4'/>", "neither FIX nor FIXT"),
    (b"<fix major='4' minor='4'><messages><message name='M' msgtype='M'><field name='Nope' required='Y'/></message></messages></fix>", "'Nope'"),
    (b"<fix major='4' minor='4'><messages><message name='M' msgtype='M'><component name='C'/></message></messages>"
     b"<components><component name='C'><component name='C'/></component></components></fix>", "contains itself"),
    (b"<fix major='4' minor='4'><fields><field number='x' name='A' type='INT'/></fields></fix>", "not a tag"),
]  # fmt: skip


@pytest.mark.parametrize("text, says", BAD_XML, ids=[says for _, says in BAD_XML])
def test_bad_xml(tmp_path, text, says):
    path = tmp_path / "bad.xml"
    path.write_bytes(text)
    with pytest.raises(DictionaryError, match=says):
        Dictionary.from_xml(path)


def test_missing_file_and_unknown_version(tmp_path):
    with pytest.raises(FileNotFoundError):
        Dictionary.from_xml(tmp_path / "none.xml")
    with pytest.raises(ValueError, match="not a version"):
        Dictionary.builtin("FIX.9.9")


def test_fixt_application_version_from_appl_ver_id_or_default():
    # A FIX.4.4-only MsgType under FIXT.1.1: valid when ApplVerID says FIX.4.4, not under FIX.5.0SP2.
    fields = [(35, b"D"), (49, b"A"), (56, b"B"), (34, b"1"), (52, b"20240102-03:04:05")] + ORDER
    assert validate(message(fields[:1] + [(1128, b"6")] + fields[1:], b"FIXT.1.1")) == []
    defaulted = validate(message(fields, b"FIXT.1.1"), default_version="FIX.4.4")
    assert defaulted == []
    heartbeat = message([(35, b"0"), (49, b"A"), (56, b"B"), (34, b"1"), (52, b"20240102-03:04:05")], b"FIXT.1.1")
    assert validate(heartbeat) == []


# ---- the command line ------------------------------------------------------------------------


def test_cli_validate(tmp_path, capsysbinary):
    log = tmp_path / "a.log"
    bad = frame(b"".join(b"%d=%b\x01" % f for f in HEAD + without(ORDER, 40)), begin=b"FIX.4.4")
    good = frame(b"".join(b"%d=%b\x01" % f for f in HEAD + ORDER), begin=b"FIX.4.4")
    log.write_bytes(bad + b"\n" + good + b"\n")
    assert main(["--validate", str(log)]) == 0
    lines = capsysbinary.readouterr().out.splitlines()
    assert lines[1] == b'# problem kind=required_missing tag=40 name=OrdType detail="required in the body"'
    assert len(lines) == 3
    assert main(["--validate", "--check", str(log)]) == 1
    capsysbinary.readouterr()
    assert main(["--validate", "--json", str(log)]) == 0
    records = [json.loads(line) for line in capsysbinary.readouterr().out.splitlines()]
    assert [r["type"] for r in records] == ["message", "problem", "message"]
    assert records[1] == {"type": "problem", "offset": 0, "kind": "required_missing", "tag": 40, "name": "OrdType", "detail": "required in the body"}
    assert main(["--validate", "--summary", "--json", str(log)]) == 0
    summary = json.loads(capsysbinary.readouterr().out)
    assert (summary["problems"], summary["invalid_messages"], summary["problem_kinds"]) == (1, 1, {"required_missing": 1})
    assert main(["--validate", "--summary", str(log)]) == 0
    assert b"problems      1 in 1 message" in capsysbinary.readouterr().out


def test_cli_custom_dictionary_and_usage_errors(tmp_path, capsys):
    log = tmp_path / "a.log"
    log.write_bytes(frame(b"".join(b"%d=%b\x01" % f for f in DESK_HEAD + replaced(DESK, 5002, b"3")), begin=b"FIX.4.4") + b"\n")
    assert main(["--validate", "--check", "--dictionary", str(CUSTOM), str(log)]) == 1
    assert "kind=group_count tag=5002 name=NoDeskLegs" in capsys.readouterr().out
    bad = tmp_path / "bad.xml"
    bad.write_bytes(b"<fix")
    for argv, says in [
        (["--validate", "--dictionary", str(tmp_path / "none.xml")], "cannot read the dictionary"),
        (["--validate", "--dictionary", str(bad)], "bad dictionary"),
        (["--dictionary", str(CUSTOM)], "--dictionary needs --validate"),
        (["--validate", "--fix-json"], "--fix-json cannot be combined with --validate"),
    ]:
        assert main([*argv, str(log)]) == 2
        assert says in capsys.readouterr().err


def test_formats_known():
    assert {kind for kind in FORMATS} >= {"INT", "SEQNUM", "LENGTH", "NUMINGROUP", "PRICE", "QTY", "AMT", "FLOAT", "BOOLEAN",
                                          "UTCTIMESTAMP", "UTCDATEONLY", "LOCALMKTDATE", "MONTHYEAR", "CHAR"}  # fmt: skip


def test_native_refuses_inconsistent_blocks():
    from kavlo._validate import Validator
    from kavlo._validation import compile_unit

    plan = Plan(Dictionary.from_xml(CUSTOM), "FIX.5.0SP2")
    router, unit = plan.router_block(), compile_unit(plan.unit(0))
    for bad in (b"", b"KVR1", router[:-4] + b"\xff\xff\xff\x7f", router[:20]):
        with pytest.raises(ValueError, match="router"):
            Validator(bad)
    validator = Validator(router)
    # Every cut of the unit, and each count word made too large, is refused without reading past the block.
    for cut in (0, 4, 40, len(unit) // 2, len(unit) - 1):
        with pytest.raises(ValueError, match="dictionary"):
            validator.load(0, unit[:cut])
    for word in range(1, 10):
        broken = bytearray(unit)
        broken[4 * word : 4 * word + 4] = b"\xff\xff\xff\x0f"
        with pytest.raises(ValueError, match="dictionary"):
            validator.load(0, bytes(broken))
    with pytest.raises(ValueError, match="no such unit"):
        validator.load(5, unit)
    validator.load(0, unit)
    assert validator.check(message(DESK_HEAD + DESK)) == (-1, [])
