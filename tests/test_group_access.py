"""groups() by the native walk (kavlo._group_access) against the Python walk of the whole message, over generated messages."""

import copy
import pickle
import random

import pytest

import kavlo
from kavlo import _group_access, _group_layout, _groups
from support import frame

# A group is (count tag, [entry members]), its delimiter first; a member is a tag or a nested group.
PARTIES = (453, [448, 447, 452])
SIDES = (552, [54, 11, PARTIES, 38])
LEGS = (555, [600, 624, (539, [524, 538]), 687])
INCREMENTAL = (268, [279, 269, 55, 270, 271, 58])
SNAPSHOT = (268, [269, 270, 271, 272])
# (BeginString, header fields, MsgType, body members); 1128=2 names FIX.4.0, which has no X: its
# rule is one the Python walk decides.
MESSAGES = [
    (b"FIX.4.4", b"", b"s", [548, 549, SIDES, 55, 60]),
    (b"FIX.4.4", b"", b"AB", [11, LEGS, 54, 60]),
    (b"FIX.4.2", b"", b"W", [55, SNAPSHOT]),
    (b"FIX.4.4", b"", b"X", [INCREMENTAL, 58]),
    (b"FIXT.1.1", b"", b"X", [INCREMENTAL]),
    (b"FIXT.1.1", b"1128=7\x01", b"X", [INCREMENTAL]),
    (b"FIXT.1.1", b"1128=2\x01", b"X", [INCREMENTAL]),
    (b"FIXT.1.1", b"1128=Z\x01", b"W", [55, SNAPSHOT]),
    (b"FIX.9.9", b"", b"W", [55, SNAPSHOT]),
    (b"FIX.4.4", b"", b"ZZ", [55, SNAPSHOT]),
    (b"FIX.4.4", b"627=1\x01628=H\x01", b"0", [112]),
]
COUNT_TAGS = [268, "NoSides", 555, 453, 627, 55, "NoSuchName"]


def fields_of(members, rng):
    """One level's fields: plain members kept or not, groups of 0 to 3 entries, and now and then a count
    off by one, a count that is no number, an entry without its delimiter or a field repeated in an entry."""
    out = []
    for member in members:
        if isinstance(member, tuple):
            tag, entry = member
            if rng.random() < 0.15:
                continue
            count = rng.randrange(4)
            entries = []
            for _ in range(count):
                inner = fields_of(entry[1:], rng)
                if rng.random() > 0.15:
                    inner.insert(0, (entry[0], b"D%d" % rng.randrange(10)))
                if inner and rng.random() < 0.05:
                    inner.append(inner[-1])
                entries += inner
            declared = b"%d" % (count + (rng.choice((-1, 1)) if rng.random() < 0.1 and count else 0))
            out.append((tag, rng.choice((declared, b"x", b"0" * 19 + declared)) if rng.random() < 0.05 else declared))
            out += entries
        elif rng.random() < 0.7:
            out.append((member, b"v%d" % rng.randrange(100)))
    return out


def generated(count, seed):
    rng = random.Random(seed)
    for _ in range(count):
        begin, header, msg_type, members = rng.choice(MESSAGES)
        body = b"".join(b"%d=%s\x01" % field for field in fields_of(members, rng))
        data = frame(b"35=" + msg_type + b"\x01" + header + b"49=A\x0156=B\x01" + body, begin=begin)
        yield kavlo.Tokenizer().tokenize(data)


def shape(group):
    """All a Group says, its entries' fields, gets and nested groups included."""
    tags = {tag for entry in group for tag, _ in entry.fields} | {1, 269, 448, 99999, -1}
    return (group.tag, group.delimiter, group.count, group.problems, len(group),
            [(entry.fields, [entry.get(tag) for tag in sorted(tags)], entry.get("MDEntryType"),
              [(item if isinstance(item, tuple) else shape(item)) for item in entry.items()],
              [shape(inner) for inner in entry.groups], entry.group(453) is None, repr(entry)) for entry in group])


def outcome(call):
    try:
        return shape(call())
    except ValueError as error:
        return ("ValueError", str(error))


@pytest.mark.parametrize("default_version, seed", [("FIX.5.0SP2", 1), ("FIX.4.4", 2)])
def test_native_walk_gives_the_python_walks_groups(default_version, seed):
    taken = 0
    for message in generated(400, seed):
        for tag in COUNT_TAGS:
            native = outcome(lambda: kavlo.groups(message, tag, default_version=default_version))
            walked = outcome(lambda: _groups._groups_by_walk(message, tag, default_version, None))
            assert native == walked, (message.bytes, tag)
            access = _groups._accesses.get((tag, default_version)) if isinstance(tag, int) else None
            if access is not None and (native_group := access.walk(message)) is not None and len(native_group):
                taken += 1
    assert taken > 50  # the clean groups without nested ones take the native path; the rest the walk's


def test_entries_of_the_native_path_copy_nothing_until_asked():
    message = kavlo.Tokenizer().tokenize(frame(b"35=W\x0155=ES\x01268=2\x01269=0\x01270=1\x01269=1\x01", begin=b"FIX.4.4"))
    group = kavlo.groups(message, "NoMDEntries")
    first, second = group
    assert not hasattr(first, "_fields") and first.get(270) == b"1" and second.get(270) is None
    assert second.fields == [(269, b"1")] and first.groups == [] and list(second.items()) == [(269, b"1")]
    assert isinstance(first, kavlo.GroupEntry) and group.count == 2 and group.problems == []
    # Its attributes are the native base's: set in place by the walk, and as writable as a Python
    # walk's group (whose __init__ sets them) with no other attribute.
    assert type(group) is kavlo.Group and (group.tag, group.delimiter, len(group), group[1]) == (268, 269, 2, second)
    group.entries = group.entries[:1]
    assert len(group) == 1 and list(group) == [first]
    with pytest.raises(AttributeError):
        group.other = 1


@pytest.mark.parametrize("count_tag", [268, 552])  # entries of the native walk, and of the Python walk
def test_groups_pickle_and_copy_as_their_fields(count_tag):
    message = next(m for m in generated(200, 3) if _has_entries(m, count_tag))
    group = kavlo.groups(message, count_tag)
    for copied in (pickle.loads(pickle.dumps(group)), copy.deepcopy(group)):
        assert shape(copied) == shape(group)


class Like:
    """A message by its get() and entries() only, which the native walk cannot read."""

    def __init__(self, message):
        self.get, self.entries = message.get, message.entries


def test_a_message_like_object_takes_the_python_walk():
    message = next(m for m in generated(200, 3) if _has_entries(m, 268))
    assert shape(kavlo.groups(Like(message), 268)) == shape(kavlo.groups(message, 268))


def _has_entries(message, count_tag):
    try:
        return len(kavlo.groups(message, count_tag)) > 1
    except ValueError:
        return False


LAYOUT = _group_layout.access_layout(268, "FIX.4.4")[0]
CLASSES = (kavlo.Group, kavlo.GroupEntry, 0)


@pytest.mark.parametrize(
    "call, error",
    [
        pytest.param(lambda: _group_access.GroupAccess(b"\x01", *CLASSES), ValueError, id="layout-not-words"),
        pytest.param(lambda: _group_access.GroupAccess(b"\x00" * 12, *CLASSES), ValueError, id="layout-without-group"),
        pytest.param(lambda: _group_access.GroupAccess("layout", *CLASSES), TypeError, id="layout-not-bytes"),
        pytest.param(lambda: _group_access.GroupAccess(LAYOUT, kavlo.Group, None, 0), TypeError, id="entry-class-not-a-class"),
        pytest.param(lambda: _group_access.GroupAccess(LAYOUT, object, kavlo.GroupEntry, 0), TypeError, id="group-class-no-group"),
        pytest.param(lambda: _group_access.GroupAccess(LAYOUT, kavlo.Group, object, 0), TypeError, id="entry-class-no-entry"),
        pytest.param(lambda: len(_group_access.GroupSlice()), AttributeError, id="group-without-entries"),
        pytest.param(lambda: _group_access.GroupAccess(LAYOUT, kavlo.Group, kavlo.GroupEntry, -1), OverflowError,
                     id="undecided-negative"),
        pytest.param(lambda: _group_access.find(b"8=FIX", 0, 1, 8), TypeError, id="find-not-a-message"),
        pytest.param(lambda: _group_access.find(None, 0, 1), TypeError, id="find-three-arguments"),
        pytest.param(lambda: _group_access.GroupAccess(LAYOUT, *CLASSES).walk(b""),
                     TypeError, id="walk-not-a-message"),
    ],
)
def test_native_arguments_are_checked(call, error):
    with pytest.raises(error):
        call()


def test_find_reads_only_its_range():
    message = kavlo.Tokenizer().tokenize(frame(b"35=0\x01112=a\x01112=b\x01", begin=b"FIX.4.4"))
    assert [_group_access.find(message, start, end, 112) for start, end in [(0, 9), (4, 9), (5, 9), (0, 3), (9, 2)]] == [
        b"a", b"b", None, None, None]
    assert _group_access.find(message, 0, 2**70, 112) == b"a" and _group_access.find(message, 0, 9, 2**40) is None
