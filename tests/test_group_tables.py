"""Repeating groups in tables (explode=, groups=) against the Python walk of kavlo._groups, over generated messages."""

import io
import random

import pytest

import kavlo
from kavlo import _dictionary, _groups, logs
from support import frame

pa = pytest.importorskip("pyarrow")

# Layouts to generate from: a group is (count tag, [entry members]), its delimiter first; a member
# is a tag or a nested group. Each message: (BeginString, MsgType, header extra, body members).
LEGS = (555, [600, 624, (539, [524, 538]), 687])
SIDES = (552, [54, 11, (453, [448, 447, 452]), 38])
SNAPSHOT_ENTRIES = (268, [269, 270, 271, 272])
INCREMENTAL_ENTRIES = (268, [279, 269, 55, 270, 271])
MESSAGES = [
    (b"FIX.4.4", b"s", b"", [548, 549, SIDES, 55, 60, 40]),
    (b"FIX.4.4", b"AB", b"", [11, LEGS, 54, 60, 40]),
    (b"FIX.4.2", b"W", b"", [55, SNAPSHOT_ENTRIES]),
    (b"FIX.4.4", b"X", b"", [INCREMENTAL_ENTRIES, 58]),
    (b"FIXT.1.1", b"X", b"1128=7\x01", [INCREMENTAL_ENTRIES]),
    (b"FIXT.1.1", b"W", b"", [55, SNAPSHOT_ENTRIES]),
    (b"FIX.4.4", b"0", b"", [112]),
]
# FIXT.1.1 messages whose ApplVerID (a member (tag, value) is that field as given) comes late, twice,
# or names a version whose entries lack TransactTime (60), which FIX.5.0SP2's entries have; and
# requested tags met first in another group (the header's NoHops).
ENTRIES_WITH_60 = (268, [279, 269, 55, 60, 270])
LATE_APPL_MESSAGES = [
    (b"FIXT.1.1", b"X", b"", [ENTRIES_WITH_60, (1128, b"7")]),
    (b"FIXT.1.1", b"X", b"", [ENTRIES_WITH_60, 60]),
    (b"FIXT.1.1", b"X", b"1128=9\x01", [ENTRIES_WITH_60]),
    (b"FIXT.1.1", b"X", b"1128=4\x01", [ENTRIES_WITH_60]),
    (b"FIXT.1.1", b"X", b"1128=7\x011128=9\x01", [ENTRIES_WITH_60]),
    (b"FIXT.1.1", b"X", b"627=2\x01628=H1\x01629=t\x01628=H2\x01", [ENTRIES_WITH_60, 628, (1128, b"7")]),
]


def fields_of(members, rng, depth=0):
    """Fields of one level: each plain member kept or not, each group with 0 to 3 entries, and now and
    then a count off by one or an entry without its delimiter (nothing the walk repairs)."""
    out = []
    for member in members:
        if isinstance(member, tuple) and isinstance(member[1], bytes):
            out.append(member)
        elif isinstance(member, tuple):
            tag, entry = member
            if rng.random() < 0.2:
                continue
            count = rng.randrange(4)
            entries = []
            for _ in range(count):
                inner = fields_of(entry[1:], rng, depth + 1)
                if rng.random() > 0.2:
                    inner.insert(0, (entry[0], b"D%d" % rng.randrange(100)))
                entries += inner
            declared = count + (rng.choice((-1, 1)) if rng.random() < 0.1 and count else 0)
            out.append((tag, b"%d" % declared))
            out += entries
        elif rng.random() < 0.7:
            out.append((member, b"v%d" % rng.randrange(1000)))
    return out


def generated_log(count, seed, messages=MESSAGES):
    rng = random.Random(seed)
    frames = []
    for _ in range(count):
        begin, msg_type, header, members = rng.choice(messages)
        body = b"".join(b"%d=%s\x01" % field for field in fields_of(members, rng))
        frames.append(frame(b"35=" + msg_type + b"\x01" + header + b"49=A\x0156=B\x01" + body, begin=begin))
    return b"".join(frames)


def problem_counts(group):
    mismatches = sum("the count is" in text or "is not a number" in text for text in group.problems)
    return mismatches, sum("not with its delimiter" in text for text in group.problems)


def iter_messages(data):
    stream = kavlo.MessageStream()
    stream.feed(data)
    return [item for item in iter(stream.next_message, None) if isinstance(item, kavlo.RawMessage)]


def reference_group(message, count_tag):
    try:
        group = _groups.groups(message, count_tag)
    except ValueError:
        return None  # not a group of this message's layout
    return group if group.count is not None or group.entries else None


def size(entries):
    """The fields of a group's entries, nested groups' included."""
    return sum(len(entry.fields) + sum(size(group.entries) for group in entry.groups) for entry in entries)


def parent_value(message, tag, group, count_tag):
    """The first field of `tag` outside the group's entries (the generator puts its count field at the top level only)."""
    fields = message.entries()
    if group is not None:
        at = next(index for index, (found, _) in enumerate(fields) if found == count_tag)
        fields = fields[: at + 1] + fields[at + 1 + size(group.entries):]
    return next((value for found, value in fields if found == tag), None)


def entry_members(message, count_tag):
    """The tags of the group's entries by the message's layout (empty when it has no such group)."""
    version = _groups.message_version(message)
    body = _dictionary.layouts(version).body(message.get(35).decode()) if version else None
    scope = body.members.get(count_tag) if body is not None else None
    return set(scope.members) if scope is not None else set()


ENTRY_TAGS = {268: [269, 270, 55, 279], 552: [54, 11, 38, 448], 555: [600, 624, 687, 524]}


@pytest.mark.parametrize("count_tag", sorted(ENTRY_TAGS))
@pytest.mark.parametrize("seed", range(3))
def test_exploded_and_nested_tables_follow_the_reference_walk(count_tag, seed):
    assert_follows_reference(generated_log(200, seed), count_tag, ENTRY_TAGS[count_tag], [35])


@pytest.mark.parametrize("seed", range(2))
def test_the_application_version_met_on_the_way_follows_the_reference_walk(seed):
    assert_follows_reference(generated_log(150, seed, LATE_APPL_MESSAGES), 268, [269, 270, 55, 279, 60], [35, 628, 1128])


def assert_follows_reference(data, count_tag, entry_tags, parent_tags):
    """Exploded rows (entry tags and `parent_tags` as columns) and the nested lists of `count_tag`
    equal the Python walk's entries, and the problem counts its problems."""
    exploded = logs.to_arrow(io.BytesIO(data), [*parent_tags, *entry_tags], types=None, explode=count_tag).to_pylist()
    nested_table = logs.to_arrow(io.BytesIO(data), [35], types=None, groups={count_tag: entry_tags})
    nested = nested_table.to_pylist()
    names = [kavlo.tags.name(tag) for tag in entry_tags]
    parent_names = [kavlo.tags.name(tag) for tag in parent_tags]
    messages = iter_messages(data)
    assert len(nested) == len(messages)
    expected_rows = []
    mismatches = missing = 0
    for message, row in zip(messages, nested):
        group = reference_group(message, count_tag)
        members = entry_members(message, count_tag)
        parent = [None if tag in members else parent_value(message, tag, group, count_tag) for tag in entry_tags]
        outside = [parent_value(message, tag, group, count_tag) for tag in parent_tags]
        if group is None:
            assert row[kavlo.tags.name(count_tag)] is None
            expected_rows.append((None, outside, parent))
            continue
        found = problem_counts(group)
        mismatches += found[0]
        missing += found[1]
        entries = [[entry.get(tag) for tag in entry_tags] for entry in group.entries]
        assert [[item[name] for name in names] for item in row[kavlo.tags.name(count_tag)]] == entries
        rows = [[value if tag in members else outside for tag, value, outside in zip(entry_tags, values, parent)]
                for values in entries]
        expected_rows += [(index, outside, values) for index, values in enumerate(rows)] or [(None, outside, parent)]
    # Exploded: one row per entry (or one for a message without entries), entry tags from the entry.
    assert len(exploded) == len(expected_rows)
    assert [(row["entry"], [row[name] for name in parent_names], [row[name] for name in names]) for row in exploded] == expected_rows
    metadata = nested_table.schema.metadata
    assert (int(metadata[b"kavlo.group_mismatches"]), int(metadata[b"kavlo.group_missing_delimiters"])) == (mismatches, missing)
    assert mismatches and missing  # the generator plants both


def test_parent_tags_come_from_outside_the_exploded_group():
    # 55 is the body's in W (repeated per entry) and the entries' in X; 262 before X's group is the parent's,
    # and 58 in its last entry the entry's (a member of the entries in FIX.4.4).
    data = frame(b"35=W\x0155=ES\x01268=2\x01269=0\x01270=1\x01269=1\x01270=2\x01", begin=b"FIX.4.4")
    data += frame(b"35=X\x01262=R1\x01268=2\x01279=0\x0155=A\x01269=0\x01279=1\x0155=B\x0158=note\x01", begin=b"FIX.4.4")
    data += frame(b"35=0\x01112=x\x01", begin=b"FIX.4.4")
    tags = ["MsgType", "Symbol", "MDEntryType", "MDReqID", "Text", "NoMDEntries", "entry"]
    table = logs.to_arrow(io.BytesIO(data), tags[:-1], explode="NoMDEntries")
    assert [tuple(row[name] for name in tags) for row in table.to_pylist()] == [
        ("W", "ES", "0", None, None, 2, 0), ("W", "ES", "1", None, None, 2, 1),
        ("X", "A", "0", "R1", None, 2, 0), ("X", "B", None, "R1", "note", 2, 1),
        ("0", None, None, None, None, None, None),
    ]


def test_one_version_for_all_and_batches_and_parquet(tmp_path):
    data = generated_log(60, 7)
    whole = logs.to_arrow(io.BytesIO(data), [35, 269], explode=268, version="FIX.4.4", batch_size=7)
    batches = list(logs.to_arrow_batches(io.BytesIO(data), [35, 269], explode=268, version="FIX.4.4", batch_size=7))
    assert pa.Table.from_batches(batches).to_pylist() == whole.to_pylist()
    assert all(len(batch) <= 7 for batch in batches)
    path = tmp_path / "log"
    path.write_bytes(data)
    logs.to_parquet([str(path)], str(tmp_path / "out"), [35, 269], workers=1, explode=268, version="FIX.4.4",
                    groups={"NoMDEntries": ["MDEntryPx"]})
    import pyarrow.parquet as pq

    written = pq.read_table(tmp_path / "out").drop_columns(["source"])
    assert written.select([0, 1, 2, 3, 4]).to_pylist() == whole.to_pylist()
    assert written.column("NoMDEntries").type == pa.list_(pa.struct([("MDEntryPx", pa.float64())]))


@pytest.mark.parametrize(
    ("keywords", "error"),
    [
        ({"explode": "NoSuchField"}, ValueError),
        ({"explode": 1.5}, TypeError),
        ({"groups": {268: "269"}}, TypeError),
        ({"groups": {268: [269, 269]}}, ValueError),
        ({"groups": [268]}, TypeError),
        ({"version": "FIX.9.9"}, ValueError),
        ({"groups": {"MsgType": [269]}}, ValueError),  # the group's column would be MsgType's
    ],
)
def test_group_keywords_are_checked(keywords, error):
    with pytest.raises(error):
        logs.to_arrow(io.BytesIO(b""), ["MsgType"], **keywords)


def test_command_line_explodes_into_parquet_and_csv(tmp_path, capsys):
    from kavlo import cli

    path = tmp_path / "md.log"
    path.write_bytes(generated_log(40, 3))
    expected = logs.to_arrow(path, [35, 269, 270], explode=268)
    assert cli.main(["--parquet", str(tmp_path / "out"), "--tags", "MsgType,269,MDEntryPx", "--explode",
                     "NoMDEntries", "--workers", "1", str(path)]) == 0
    import pyarrow.parquet as pq

    assert pq.read_table(tmp_path / "out").drop_columns(["source"]).to_pylist() == expected.to_pylist()
    assert cli.main(["--csv", str(tmp_path / "rows.csv"), "--tags", "35,269", "--explode", "268", str(path)]) == 0
    assert f"wrote {len(expected):,} rows" in capsys.readouterr().err
    for args, text in [(["--explode", "268", str(path)], "only to --parquet and --csv"),
                       (["--csv", "x", "--tags", "35", "--explode", "NoSuch", str(path)], "neither a tag")]:
        assert cli.main(args) == 2
        assert text in capsys.readouterr().err


@pytest.mark.parametrize(
    "layout",
    [
        b"\x01",  # not whole words
        b"\x00" * 8,  # no explode word and no nested count
        # one scope whose member's group is the scope itself: a loop the walk could follow forever
        (1).to_bytes(4, "little") + (0).to_bytes(4, "little") + (1).to_bytes(4, "little") + (268).to_bytes(4, "little")
        + (1).to_bytes(4, "little") + (0).to_bytes(4, "little") + b"\xff" * 4 + (0).to_bytes(4, "little"),
    ],
)
def test_a_malformed_group_layout_is_refused(layout):
    from kavlo import _columns

    with pytest.raises(ValueError, match="group layout"):
        _columns.Reader([35], b"s", 10, groups=layout)


def test_dask_partitions_explode_as_to_arrow(tmp_path):
    pytest.importorskip("dask.dataframe")
    from kavlo import dask as kavlo_dask

    path = tmp_path / "md.log"
    path.write_bytes(generated_log(40, 5))
    frame_ = kavlo_dask.read_logs([str(path)], [35, 269], explode=268, groups={268: [270]}, blocksize=None)
    got = frame_.compute(scheduler="sync")
    expected = logs.to_arrow(path, [35, 269], explode=268, groups={268: [270]})
    back = pa.Table.from_pandas(got, preserve_index=False).drop_columns(["source"])
    assert back.to_pylist() == expected.to_pylist()
