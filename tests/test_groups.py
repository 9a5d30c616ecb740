"""Tests of kavlo.groups, kavlo.sections and kavlo.fix_json on generated messages with (nested) repeating groups."""

import re

import pytest

import kavlo
from support import frame


def message(body, begin=b"FIX.4.4"):
    """A message of "|"-separated fields behind a header of this version."""
    return kavlo.Tokenizer().tokenize(frame(b"35=" + body.replace(b"|", b"\x01"), begin=begin))


def tree(entry):
    """An entry as "tag=value" texts; a group's count field as ("tag=count", [entries...])."""
    out = []
    for item in entry.items():
        if isinstance(item, kavlo.Group):
            out[-1] = (out[-1], [tree(inner) for inner in item])
        else:
            out.append(f"{item[0]}={item[1].decode('latin-1')}")
    return out


CROSS = (
    b"s|49=A|56=B|34=2|52=T|548=X1|549=1|552=2|"
    b"54=1|11=C1|453=2|448=P1|447=D|452=1|448=P2|447=D|452=3|38=100|"
    b"54=2|11=C2|453=1|448=P3|447=D|452=1|"
    b"55=IBM|60=T|40=1|"
)
MULTILEG = b"AB|11=M1|555=2|600=L1|624=1|539=1|524=N1|538=4|600=L2|624=2|54=1|60=T|40=2|"
SNAPSHOT = b"W|55=ES|268=3|269=0|270=1.5|271=10|269=1|270=1.75|269=2|270=1.6|271=3|"
FIXT_SNAPSHOT = b"W|49=A|56=B|1128=7|55=ES|268=1|269=0|270=1|"

# (body, BeginString, count tag, expected entries, expected problems)
GROUPS = [
    pytest.param(
        CROSS, b"FIX.4.4", "NoSides",
        [
            ["54=1", "11=C1", ("453=2", [["448=P1", "447=D", "452=1"], ["448=P2", "447=D", "452=3"]]), "38=100"],
            ["54=2", "11=C2", ("453=1", [["448=P3", "447=D", "452=1"]])],
        ],
        [], id="sides-with-parties",
    ),
    pytest.param(
        MULTILEG, b"FIX.4.4", 555,
        [["600=L1", "624=1", ("539=1", [["524=N1", "538=4"]])], ["600=L2", "624=2"]],
        [], id="legs-with-nested-parties",
    ),
    pytest.param(
        SNAPSHOT, b"FIX.4.2", "NoMDEntries",
        [["269=0", "270=1.5", "271=10"], ["269=1", "270=1.75"], ["269=2", "270=1.6", "271=3"]],
        [], id="md-entries-4.2",
    ),
    pytest.param(FIXT_SNAPSHOT, b"FIXT.1.1", "NoMDEntries", [["269=0", "270=1"]], [], id="fixt-by-appl-ver-id"),
    pytest.param(
        b"W|55=ES|268=3|269=0|270=1.5|269=1|", b"FIX.4.4", "NoMDEntries", [["269=0", "270=1.5"], ["269=1"]],
        ["268(NoMDEntries): the count is 3 but 2 entries follow"], id="count-too-high",
    ),
    pytest.param(
        b"W|55=ES|268=2|270=1.5|269=0|271=1|270=2|", b"FIX.4.4", "NoMDEntries",
        [["270=1.5"], ["269=0", "271=1", "270=2"]],
        ["268(NoMDEntries): entry 1 begins with 270(MDEntryPx), not with its delimiter 269(MDEntryType)"],
        id="entries-without-delimiter",
    ),
    # A field that repeats within an entry begins the next one, delimiter or not.
    pytest.param(
        b"W|55=ES|268=2|269=0|270=1|270=2|", b"FIX.4.4", "NoMDEntries", [["269=0", "270=1"], ["270=2"]],
        ["268(NoMDEntries): entry 2 begins with 270(MDEntryPx), not with its delimiter 269(MDEntryType)"],
        id="repeated-field-begins-an-entry",
    ),
    pytest.param(
        b"W|55=ES|268=x|269=0|", b"FIX.4.4", "NoMDEntries", [["269=0"]],
        ["268(NoMDEntries): the count 'x' is not a number"], id="count-not-a-number",
    ),
    pytest.param(
        CROSS.replace(b"453=1|", b"453=2|"), b"FIX.4.4", "NoSides",
        [
            ["54=1", "11=C1", ("453=2", [["448=P1", "447=D", "452=1"], ["448=P2", "447=D", "452=3"]]), "38=100"],
            ["54=2", "11=C2", ("453=2", [["448=P3", "447=D", "452=1"]])],
        ],
        ["552(NoSides) entry 2: 453(NoPartyIDs): the count is 2 but 1 entries follow"], id="nested-problem",
    ),
    pytest.param(b"W|55=ES|", b"FIX.4.4", "NoMDEntries", [], [], id="group-absent"),
    # A field the enclosing level has too ends the group, where it cannot continue an entry.
    pytest.param(b"D|11=O|78=2|79=A1|80=5|79=A2|54=1|", b"FIX.4.2", "NoAllocs",
                 [["79=A1", "80=5"], ["79=A2"]], [], id="group-ends-at-a-body-field"),
]


@pytest.mark.parametrize("body, begin, tag, expected, problems", GROUPS)
def test_groups(body, begin, tag, expected, problems):
    group = kavlo.groups(message(body, begin), tag)
    assert [tree(entry) for entry in group] == expected
    assert group.problems == problems
    assert len(group) == len(expected)


def test_entries_get_fields_and_groups():
    sides = kavlo.groups(message(CROSS), "NoSides")
    assert sides.tag == 552 and sides.delimiter == 54 and sides.count == 2
    first = sides[0]
    assert first.get(11) == b"C1" and first.get("OrderQty") == b"100" and first.get(55) is None
    parties = first.group("NoPartyIDs")
    assert parties is not None and [entry.get("PartyID") for entry in parties] == [b"P1", b"P2"]
    assert first.groups == [parties] and first.group(539) is None
    assert first.fields[:3] == [(54, b"1"), (11, b"C1"), (453, b"2")]


@pytest.mark.parametrize(
    "body, begin, default, version, problems",
    [
        pytest.param(CROSS, b"FIX.4.4", "FIX.5.0SP2", "FIX.4.4", [], id="fix-4.4"),
        pytest.param(FIXT_SNAPSHOT, b"FIXT.1.1", "FIX.5.0SP2", "FIX.5.0", [], id="appl-ver-id"),
        pytest.param(b"W|55=ES|", b"FIXT.1.1", "FIX.5.0SP2", "FIX.5.0SP2", [], id="fixt-default"),
        pytest.param(b"W|55=ES|", b"FIXT.1.1", "FIX.4.4", "FIX.4.4", [], id="fixt-default-given"),
        pytest.param(b"A|98=0|108=30|", b"FIXT.1.1", "FIX.5.0SP2", "FIXT.1.1", [], id="fixt-session-message"),
        pytest.param(b"ZZ|55=ES|", b"FIX.4.4", "FIX.5.0SP2", "FIX.4.4",
                     ["MsgType 'ZZ' is not a message of FIX.4.4: its body's groups are not known"], id="unknown-msg-type"),
        pytest.param(b"D|55=ES|", b"FIX.9.9", "FIX.5.0SP2", None,
                     ["BeginString 'FIX.9.9' is not a version of the dictionary: no groups are known"], id="unknown-version"),
    ],
)
def test_sections_version(body, begin, default, version, problems):
    found = kavlo.sections(message(body, begin), default_version=default)
    assert found.version == version and found.problems == problems
    assert found.header.get(8) == begin and found.trailer.fields[0][0] == 10


def test_header_group_and_unknown_tags():
    found = kavlo.sections(message(b"0|49=A|627=2|628=H1|629=T|628=H2|56=B|9999=x|"))
    assert tree(found.header)[2:] == ["35=0", "49=A", ("627=2", [["628=H1", "629=T"], ["628=H2"]]), "56=B"]
    assert found.body.fields == [(9999, b"x")]


@pytest.mark.parametrize(
    "body, tag, error",
    [
        pytest.param(SNAPSHOT, "Symbol", "55(Symbol) is not a repeating group", id="not-a-group"),
        pytest.param(CROSS, "NoPartyIDs", "at the top level of MsgType 's' in FIX.4.4", id="only-nested"),
        pytest.param(b"ZZ|268=1|269=0|", 268, "is not a message of FIX.4.4", id="unknown-msg-type"),
        pytest.param(SNAPSHOT, "NoSuchName", "neither a tag number nor a field name", id="unknown-name"),
    ],
)
def test_groups_refuses(body, tag, error):
    with pytest.raises(ValueError, match=re.escape(error)):
        kavlo.groups(message(body), tag)


def test_default_version_must_be_an_application_version():
    with pytest.raises(ValueError, match="FIXT.1.1"):
        kavlo.sections(message(SNAPSHOT), default_version="FIXT.1.1")


HEADER = {"BeginString": "FIX.4.4", "MsgType": None, "SenderCompID": "A", "TargetCompID": "B"}

# (body, expected Header additions, expected Body)
FIX_JSON = [
    pytest.param(b"0|49=A|56=B|112=T1|", {"MsgType": "0"}, {"TestReqID": "T1"}, id="flat"),
    pytest.param(
        b"W|49=A|56=B|55=ES|268=2|269=0|270=1.5|269=1|270=1.75|271=5|", {"MsgType": "W"},
        {"Symbol": "ES", "NoMDEntries": [{"MDEntryType": "0", "MDEntryPx": "1.5"},
                                         {"MDEntryType": "1", "MDEntryPx": "1.75", "MDEntrySize": "5"}]},
        id="group",
    ),
    pytest.param(
        b"s|49=A|56=B|548=X|549=1|552=2|54=1|453=1|448=P1|452=1|54=2|55=IBM|", {"MsgType": "s"},
        {"CrossID": "X", "CrossType": "1",
         "NoSides": [{"Side": "1", "NoPartyIDs": [{"PartyID": "P1", "PartyRole": "1"}]}, {"Side": "2"}],
         "Symbol": "IBM"},
        id="nested-groups",
    ),
    pytest.param(
        b"0|49=A|627=1|628=H|56=B|", {"MsgType": "0", "NoHops": [{"HopCompID": "H"}]}, {}, id="header-group"
    ),
    pytest.param(
        b"D|49=A|56=B|11=O|58=a\xe9|58=b|9999=x|", {"MsgType": "D"},
        {"ClOrdID": "O", "Text": ["a\xe9", "b"], "9999": "x"}, id="repeated-and-unknown-tags",
    ),
]


@pytest.mark.parametrize("body, header, expected", FIX_JSON)
def test_fix_json(body, header, expected):
    raw = message(body)
    encoded = kavlo.fix_json(raw)
    assert list(encoded) == ["Header", "Body", "Trailer"]
    expected_header = {**HEADER, "BodyLength": raw.get(9).decode(), **header}
    assert encoded["Header"] == expected_header
    assert encoded["Body"] == expected
    assert encoded["Trailer"] == {"CheckSum": raw.get(10).decode()}
