"""Tests of kavlo.tags (names of tags, MsgTypes and values) and of the script that generates the shipped dictionary."""

import json
import subprocess
import sys
from pathlib import Path

import pytest

from kavlo import tags

ROOT = Path(__file__).resolve().parent.parent
GENERATOR = ROOT / "scripts" / "generate-dictionary"
SHIPPED = ROOT / "kavlo" / "_data"
DICTIONARY = ROOT.parent / "shared" / "fix-dictionary"


@pytest.mark.parametrize(
    "call, argument, expected",
    [
        (tags.name, 35, "MsgType"),
        (tags.name, 8, "BeginString"),
        (tags.name, 10, "CheckSum"),
        (tags.name, 0, None),
        (tags.name, 4_000_000_000, None),
        (tags.number, "MsgType", 35),
        (tags.number, "Symbol", 55),
        (tags.number, "msgtype", None),
        (tags.number, "", None),
        (tags.msg_type_name, b"D", "NewOrderSingle"),
        (tags.msg_type_name, "8", "ExecutionReport"),
        (tags.msg_type_name, bytearray(b"0"), "Heartbeat"),
        (tags.msg_type_name, b"ZZZ", None),
        (tags.msg_type_name, "\xe9", None),
        (tags.type, 44, "PRICE"),
        (tags.type, 52, "UTCTIMESTAMP"),
        (tags.type, 95, "LENGTH"),
        (tags.type, 96, "DATA"),
        (tags.type, 999_999, None),
        (tags.tag_of, "MsgType", 35),
        (tags.tag_of, " 55 ", 55),
        (tags.tag_of, "4294967296", None),
        (tags.tag_of, "NoSuchName", None),
        (tags.value_name, (54, b"2"), "SELL"),
        (tags.value_name, (54, "1"), "BUY"),
        (tags.value_name, (39, bytearray(b"2")), "FILLED"),
        (tags.value_name, (35, b"D"), "NewOrderSingle"),
        (tags.value_name, (54, b"Q"), None),
        (tags.value_name, (55, b"IBM"), None),
        (tags.value_name, (54, "\u20ac"), None),
        (tags.value_of, (54, "SELL"), b"2"),
        (tags.value_of, (35, "NewOrderSingle"), b"D"),
        (tags.value_of, (167, "CORP"), b"CMBS"),
        (tags.value_of, (54, "sell"), None),
        (tags.value_of, (55, "SELL"), None),
    ],
)
def test_lookups(call, argument, expected):
    assert (call(*argument) if isinstance(argument, tuple) else call(argument)) == expected


def test_names_and_numbers_are_inverse():
    fields = tags.fields()
    assert len(fields) > 6000 and fields[44] == ("Price", "PRICE")
    assert all(tags.number(name) == tag and tags.name(tag) == name for tag, (name, _) in fields.items())
    fields.clear()  # a copy: the table stays whole
    assert tags.name(35) == "MsgType"


def test_values_of_a_tag():
    side = tags.values(54)
    assert side[b"1"] == "BUY" and side[b"2"] == "SELL"
    side.clear()  # a copy: the table stays whole
    assert tags.value_name(54, b"1") == "BUY"
    assert tags.values(55) == {} and tags.values(35)[b"8"] == "ExecutionReport"
    # Where two values of a tag share a name, value_of gives the first in byte order.
    assert [v for v, n in tags.values(221).items() if n == "EURIBOR"] == [b"EURIBOR", b"Euribor"]
    assert tags.value_of(221, "EURIBOR") == b"EURIBOR"


@pytest.fixture
def unread(monkeypatch: pytest.MonkeyPatch) -> None:
    """kavlo.tags as just imported: no table read, no tag looked up."""
    for name in ("_fields", "_numbers", "_msg_types", "_values", "_field_lookups", "_value_lookups", "_texts"):
        monkeypatch.setattr(tags, name, {})


def test_lookups_of_single_tags_agree_with_the_whole_tables(unread: None) -> None:
    # Each tag's rows found in the shipped text, against the tables read whole: every tag with
    # values, every 5th field, neighbours that share digits (5, 54, 540, 5400) and absent ones.
    fields = tags.fields()
    every = dict(tags._all_values())
    assert len(every) > 500
    for tag in sorted(every):
        assert dict((value.encode("ascii"), name) for value, name in tags._rows_of("values.tsv", tag)) == every[tag], tag
    sample = sorted(fields)[::5] + [5, 54, 540, 5400, 0, 4, 9999999, 4_000_000_000]
    for tag in sample:
        rows = tags._rows_of("fields.tsv", tag)
        assert (tuple(rows[0]) if rows else None) == fields.get(tag), tag
        assert len(rows) <= 1


def test_a_few_names_read_no_whole_table(unread: None) -> None:
    assert (tags.name(54), tags.type(44), tags.name(0), tags.value_name(54, b"2"), tags.value_name(55, b"x")) == (
        "Side", "PRICE", None, "SELL", None)
    assert tags.values(54)[b"1"] == "BUY" and tags.value_of(54, "SELL") == b"2"
    assert not tags._fields and not tags._values and tags.msg_type_name(b"D") == "NewOrderSingle"
    # Past the lookups kept, the whole table is read, with the same answers.
    for tag in range(1, tags._LOOKUPS + 3):  # 35 (MsgType) takes its own table
        tags.name(tag), tags.values(tag)
    assert tags._fields and tags._values and not tags._field_lookups and not tags._value_lookups
    assert (tags.name(54), tags.value_name(54, b"2"), tags.number("Side")) == ("Side", "SELL", 54)


def test_importing_kavlo_reads_no_dictionary():
    code = (
        "import sys, kavlo, kavlo.tags; assert 'kavlo._dictionary' not in sys.modules, sorted(sys.modules); "
        "kavlo.tags.name(35); assert 'kavlo._dictionary' in sys.modules and not kavlo.tags._values"
    )
    subprocess.run([sys.executable, "-P", "-c", code], check=True, timeout=60)


def test_every_shipped_file_says_what_made_it():
    names = sorted(path.name for path in SHIPPED.iterdir())
    assert {"fields.tsv", "msgtypes.tsv", "values.tsv", "layouts-FIX.4.4.json", "layouts-FIXT.1.1.json"} <= set(names)
    for name in names:
        text = (SHIPPED / name).read_text(encoding="ascii")
        header = text.splitlines()[0] if name.endswith(".tsv") else json.loads(text)["#"]
        assert "generated by scripts/generate-dictionary" in header, name


# The smallest dictionary the generator takes: every version, one message with a group in a component.
VERSIONS = ["FIX.4.0", "FIX.4.1", "FIX.4.2", "FIX.4.3", "FIX.4.4", "FIX.5.0", "FIX.5.0SP1", "FIX.5.0SP2", "FIXT.1.1"]
FIELDS = "tag\tname\ttype\n8\tBeginString\tSTRING\n35\tMsgType\tSTRING\n10\tCheckSum\tSTRING\n" \
    "54\tSide\tCHAR\n552\tNoSides\tNUMINGROUP\n"
GROUP = {"group": 552, "required": True, "entries": [{"tag": 54, "required": True}]}


def small_dictionary(path, fields=FIELDS, values="tag\tvalue\tname\n54\t2\tSELL\n54\t1\tBUY\n", group=GROUP):
    (path / "fields.tsv").write_text(fields)
    (path / "msgtypes.tsv").write_text("msgtype\tname\nD\tNewOrderSingle\n0\tHeartbeat\n")
    (path / "values.tsv").write_text(values)
    frame = {"header": [{"tag": 8, "required": True}, {"tag": 35, "required": True}], "trailer": [{"tag": 10, "required": True}]}
    messages = {
        version: {
            **({} if version.startswith("FIX.5") else frame),
            "messages": {"s": {"name": "NewOrderCross", "category": "app", "body": [{"component": "Sides", "required": True}]}},
            "components": {"Sides": [group]},
        }
        for version in VERSIONS
    }
    (path / "messages.json").write_text(json.dumps(messages))


def generate(source, output):
    return subprocess.run([sys.executable, str(GENERATOR), str(source), str(output)], capture_output=True, timeout=60)


def test_generator_writes_the_dictionary(tmp_path):
    small_dictionary(tmp_path)
    done = generate(tmp_path, tmp_path / "out")
    assert done.returncode == 0, done.stderr
    out = tmp_path / "out"
    assert (out / "fields.tsv").read_text().splitlines()[1:] == [
        "8\tBeginString\tSTRING", "10\tCheckSum\tSTRING", "35\tMsgType\tSTRING", "54\tSide\tCHAR", "552\tNoSides\tNUMINGROUP"
    ]
    assert (out / "msgtypes.tsv").read_text().splitlines()[1:] == ["0\tHeartbeat", "D\tNewOrderSingle"]
    assert (out / "values.tsv").read_text().splitlines()[1:] == ["54\t1\tBUY", "54\t2\tSELL"]
    layouts = json.loads((out / "layouts-FIX.4.4.json").read_text())
    assert layouts["header"] == [[8, 1], [35, 1]] and layouts["trailer"] == [[10, 1]]
    assert layouts["messages"] == {"s": ["NewOrderCross", "app", [["Sides", 1]]]}
    assert layouts["components"] == {"Sides": [[552, 1, [[54, 1]]]]}
    assert "header" not in json.loads((out / "layouts-FIX.5.0SP2.json").read_text())
    assert all("generated by scripts/generate-dictionary" in (out / name).read_text() for name in ("fields.tsv", "values.tsv"))


@pytest.mark.parametrize(
    "change",
    [
        pytest.param({"fields": "tag\tname\n35\tMsgType\n"}, id="wrong-header"),
        pytest.param({"fields": FIELDS + "35\tOther\tSTRING\n"}, id="repeated-tag"),
        pytest.param({"fields": FIELDS + "36\tMsgType\tSTRING\n"}, id="repeated-name"),
        pytest.param({"fields": FIELDS + "x\tOther\tSTRING\n"}, id="tag-not-a-number"),
        pytest.param({"values": "tag\tvalue\tname\n54\t1\tBUY\n54\t1\tSELL\n"}, id="repeated-value"),
        pytest.param({"values": "tag\tvalue\tname\n9999\t1\tBUY\n"}, id="value-of-unknown-tag"),
        pytest.param({"group": {"component": "Nowhere", "required": True}}, id="unknown-component"),
        pytest.param({"group": {"group": 54, "required": True, "entries": [{"tag": 54}]}}, id="count-not-numingroup"),
        pytest.param({"group": {"tag": 77, "required": True}}, id="unknown-tag"),
    ],
)
def test_generator_refuses_bad_dictionaries(tmp_path, change):
    small_dictionary(tmp_path, **change)
    done = generate(tmp_path, tmp_path / "out")
    assert done.returncode != 0 and not (tmp_path / "out").exists()


@pytest.mark.skipif(not DICTIONARY.is_dir(), reason="the FIX dictionary is not beside this checkout")
def test_shipped_dictionary_is_up_to_date(tmp_path):
    assert generate(DICTIONARY, tmp_path).returncode == 0
    made = sorted(path.name for path in tmp_path.iterdir())
    assert made == sorted(path.name for path in SHIPPED.iterdir())
    for name in made:
        assert (tmp_path / name).read_bytes() == (SHIPPED / name).read_bytes(), name
