"""Line prefixes read by a prefix format: one prefix's fields (LogMessage), and a table batch's prefix columns.

The named formats are read natively (kavlo-logs/prefix_formats.hpp) into a time in UTC
nanoseconds, a direction and, on request, the raw prefix; naive times are taken as UTC there,
and moved to their zone here when `timezone` is another one (pyarrow's assume_timezone, exact
for every row of a zone with daylight saving time). A regular expression is applied here, per
batch, to the raw prefix column the native reader fills (pyarrow.compute.extract_regex).
pyarrow is passed in by the callers; this module imports it never.
"""

from __future__ import annotations

import datetime
from typing import Any, NamedTuple, Self

from kavlo._options import PREFIX_FORMATS, PrefixOptions

__all__ = ["PrefixFields", "prefix_fields", "prefix_plan", "prefix_arrays", "DIRECTIONS"]

DIRECTIONS = ("in", "out")
# The direction words and arrows a regular expression's `direction` group may hold (any case).
MARKERS = {
    "in": 0, "out": 1, "<-": 0, "->": 1, "<==": 0, "==>": 1, "<<": 0, ">>": 1,
    "received": 0, "sent": 1, "incoming": 0, "outgoing": 1, "recv": 0, "send": 1,
}
_FORMAT_NAMES = {letter: name for name, letter in PREFIX_FORMATS.items()}
_COLUMN_NAMES = {"time": "prefix_time", "direction": "direction", "prefix": "prefix"}
_EPOCH = datetime.datetime(1970, 1, 1)
_NS = 10**9


class PrefixFields(NamedTuple):
    """What a line prefix says: whether it matched the format, its time (UTC nanoseconds since
    1970), its direction ("in", "out" or None), and the format that read it (auto's choice)."""

    matched: bool
    time_ns: int | None
    direction: str | None
    format: str

    def __replace__(self, **changes: Any) -> Self:
        # What copy.replace() calls; namedtuple gains it only in Python 3.13.
        return self._replace(**changes)

    @property
    def time(self) -> datetime.datetime | None:
        """The time as an aware UTC datetime (to the microsecond, truncated), or None."""
        if self.time_ns is None:
            return None
        seconds, rest = divmod(self.time_ns, _NS)
        moment = _EPOCH + datetime.timedelta(seconds=seconds, microseconds=rest // 1000)
        return moment.replace(tzinfo=datetime.timezone.utc)


def _local_to_utc(time_ns: int, timezone: str) -> int:
    """A naive time read as wall-clock time in `timezone`, as UTC; an ambiguous time (the hour
    repeated when clocks go back) is its earlier instant, as in the tables."""
    import zoneinfo

    seconds = time_ns // _NS
    wall = (_EPOCH + datetime.timedelta(seconds=seconds)).replace(tzinfo=zoneinfo.ZoneInfo(timezone))
    offset = wall.utcoffset()
    assert offset is not None
    return time_ns - (offset // datetime.timedelta(microseconds=1)) * 1000


def prefix_fields(prefix: bytes, format: str = "auto", timezone: str = "UTC") -> PrefixFields:
    """One prefix read by a named format ("auto" picks the format that this prefix alone shows)."""
    letter = PREFIX_FORMATS.get(format) if isinstance(format, str) else None
    if letter is None:
        raise ValueError(f"format must be one of {', '.join(map(repr, PREFIX_FORMATS))}, not {format!r}")
    PrefixOptions(format, timezone=timezone)  # checks the zone
    from kavlo import _columns

    matched, time_ns, direction, naive, used = _columns.parse_prefix(prefix, letter.encode())
    if time_ns is not None and naive and timezone != "UTC":
        time_ns = _local_to_utc(time_ns, timezone)
    return PrefixFields(matched, time_ns, (None, "in", "out")[direction], _FORMAT_NAMES[used])


def column_name(column: str) -> str:
    """The table column of a prefix column: time is `prefix_time`; groups keep their names."""
    return _COLUMN_NAMES.get(column, column)


def prefix_plan(pa: Any, options: PrefixOptions) -> tuple[list[Any], bytes | None, bytes]:
    """The Arrow fields of the prefix columns, the format letter of the native reader (None: no
    parse there) and the letters of the prefix buffers it fills."""
    fields = []
    for column in options.column_names:
        if column == "time":
            arrow_type = pa.timestamp("ns", tz="UTC")
        elif column == "direction":
            arrow_type = pa.dictionary(pa.int8(), pa.string())
        else:
            arrow_type = pa.string()
        fields.append(pa.field(column_name(column), arrow_type))
    columns = options.column_names
    if options.format is None or options.groups:
        return fields, None, b"r" if options.groups or "prefix" in columns else b""
    letters = ""
    if "time" in columns:
        letters += "t" + ("z" if options.timezone != "UTC" else "")
    if "direction" in columns:
        letters += "d"
    if "prefix" in columns:
        letters += "r"
    parsed = "time" in columns or "direction" in columns
    name = options.name
    assert name is not None
    return fields, PREFIX_FORMATS[name].encode() if parsed else None, letters.encode()


def _from_buffers(pa: Any, arrow_type: Any, rows: int, buffers: list[bytes | None]) -> Any:
    return pa.Array.from_buffers(arrow_type, rows, [None if b is None else pa.py_buffer(b) for b in buffers])


def _in_zone(pa: Any, local: Any, timezone: str) -> Any:
    """Naive times (wall-clock times of `timezone`) as UTC timestamps."""
    if timezone == "UTC":
        return local.cast(pa.timestamp("ns", tz="UTC"))
    zoned = pa.compute.assume_timezone(local, timezone=timezone, ambiguous="earliest", nonexistent="earliest")
    return zoned.cast(pa.timestamp("ns", tz="UTC"))


def _directions(pa: Any, indices: Any) -> Any:
    return pa.DictionaryArray.from_arrays(indices, pa.array(DIRECTIONS, pa.string()))


def _named_arrays(pa: Any, options: PrefixOptions, rows: int, parts: tuple[Any, ...]) -> tuple[list[Any], list[int]]:
    time_validity, time_data, direction_validity, direction_data, raw, naive, unmatched, bad_times = parts
    arrays: list[Any] = []
    failures: list[int] = []
    missed = unmatched  # counted once, under the first column that parses
    for column in options.column_names:
        if column == "time":
            times = _from_buffers(pa, pa.timestamp("ns", tz="UTC"), rows, [time_validity, time_data])
            if naive is not None:
                mask = _from_buffers(pa, pa.bool_(), rows, [None, naive])
                if mask.true_count:
                    local = _in_zone(pa, times.cast(pa.timestamp("ns")), options.timezone)
                    times = pa.compute.if_else(mask, local, times)
            arrays.append(times)
            failures.append(missed + bad_times)
            missed = 0
        elif column == "direction":
            arrays.append(_directions(pa, _from_buffers(pa, pa.int8(), rows, [direction_validity, direction_data])))
            failures.append(missed)
            missed = 0
        else:
            arrays.append(_from_buffers(pa, pa.string(), rows, list(raw)))
            failures.append(0)
    return arrays, failures


def _parse_times(pa: Any, texts: Any, time_format: str, timezone: str) -> Any:
    """strptime over the texts; a format ending in ".%f" or ",%f" reads up to nine fraction digits."""
    pc = pa.compute
    fraction = None
    if time_format.endswith((".%f", ",%f")):
        mark = time_format[-3]
        parts = pc.extract_regex(texts, pattern=rf"^(?P<main>.*?)\{mark}(?P<fraction>\d{{1,9}})\d*$").flatten()
        texts, fraction = parts
        time_format = time_format[:-3]
    times = pc.strptime(texts, format=time_format, unit="ns", error_is_null=True)
    if fraction is not None:
        nanos = pc.cast(pc.utf8_rpad(fraction, width=9, padding="0"), pa.int64())
        times = pc.add(times, pc.cast(nanos, pa.duration("ns")))
    if times.type.tz is None:
        return _in_zone(pa, times, timezone)
    return times.cast(pa.timestamp("ns", tz="UTC"))


def _regex_arrays(pa: Any, options: PrefixOptions, rows: int, parts: tuple[Any, ...]) -> tuple[list[Any], list[int]]:
    pc = pa.compute
    raw = _from_buffers(pa, pa.string(), rows, list(parts[4]))
    found = pc.extract_regex(raw, pattern=options.pattern)
    groups = dict(zip(options.groups, found.flatten()))
    missed = int(pc.sum(pc.and_(pc.is_null(found), pc.not_equal(raw, ""))).as_py() or 0)
    arrays: list[Any] = []
    failures: list[int] = []
    for column in options.column_names:
        if column == "prefix":
            arrays.append(raw)
            failures.append(0)
            continue
        texts = groups[column]
        count = missed
        missed = 0
        if column == "time":
            assert options.time_format is not None
            times = _parse_times(pa, texts, options.time_format, options.timezone)
            count += (len(texts) - texts.null_count) - (len(times) - times.null_count)
            arrays.append(times)
        elif column == "direction":
            keys = pa.array(list(MARKERS), pa.string())
            codes = pa.array(list(MARKERS.values()), pa.int8())
            index = pc.index_in(pc.utf8_lower(pc.utf8_trim_whitespace(texts)), value_set=keys)
            arrays.append(_directions(pa, pc.take(codes, index)))
        else:
            arrays.append(texts)
        failures.append(count)
    return arrays, failures


def prefix_arrays(pa: Any, options: PrefixOptions, rows: int, parts: tuple[Any, ...]) -> tuple[list[Any], list[int]]:
    """The prefix columns of a batch from its native prefix buffers (python.hpp: batch_tuple),
    in the order of options.columns, and their conversion failures: a prefix (not empty) that
    does not match the format counts once, under the first column that parses; a time that does
    not read counts under prefix_time."""
    if options.groups:
        return _regex_arrays(pa, options, rows, parts)
    return _named_arrays(pa, options, rows, parts)
