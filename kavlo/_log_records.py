"""The three kinds of record that reading a log yields: a message with its line prefix, garble, and text."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal, NamedTuple, Self

from kavlo import _pickle
from kavlo._core import RawMessage
from kavlo.errors import GarbledReason

if TYPE_CHECKING:
    from kavlo._prefixes import PrefixFields

# Records travel to process pools and Dask tasks, and their messages with them.
_pickle.register()


class LogMessage(NamedTuple):
    """A message of a log: `offset` is the input position of its "8", `prefix` the bytes of its line
    in front of it (such as a timestamp), `message` the frame as the stream cut it (with SOH).

    `repaired` is None, or, for a line read with repair=True that was one frame but for one fault,
    why it was read as a message: "missing_final_delimiter" (its frame is the line and the final
    SOH it lacked) or "body_length_mismatch" (its frame is the line as written, BodyLength as
    declared). A repaired message begins its line, so its prefix is empty."""

    offset: int
    prefix: bytes
    message: RawMessage
    repaired: Literal["missing_final_delimiter", "body_length_mismatch"] | None = None

    def __replace__(self, **changes: Any) -> Self:
        # What copy.replace() calls; namedtuple gains it only in Python 3.13.
        return self._replace(**changes)

    def __repr__(self) -> str:
        repaired = "" if self.repaired is None else f", repaired={self.repaired!r}"
        return (f"LogMessage(offset={self.offset}, prefix={self.prefix!r}, "
                f"message=<RawMessage {self.message.bytes!r}>{repaired})")

    @property
    def malformed(self) -> bool:
        """Whether the message holds a malformed field (tag 0, MALFORMED_TAG): a value cut by an SOH
        that no length tag accounts for (see extra_length_tags), or a tag that is not a number."""
        return self.message.get(0) is not None

    def prefix_fields(self, format: str = "auto", timezone: str = "UTC") -> PrefixFields:
        """The time and direction that the prefix holds, read by a named prefix format as the
        tables read it (`prefix_time`, `direction`); "auto" picks the format this prefix alone
        shows. Naive times are taken in `timezone` (an IANA name)."""
        from kavlo._prefixes import prefix_fields

        return prefix_fields(self.prefix, format, timezone)


class LogGarble(NamedTuple):
    """Bytes of a log that cannot begin a message: `data` is the input from `offset` on, `reason`
    says why, and is None for a frame still unfinished at the end of the input."""

    offset: int
    data: bytes
    reason: GarbledReason | None

    def __replace__(self, **changes: Any) -> Self:
        return self._replace(**changes)

    def __repr__(self) -> str:
        reason = "None" if self.reason is None else f"GarbledReason.{self.reason.name}"
        return f"LogGarble(offset={self.offset}, data={self.data!r}, reason={reason})"


class LogText(NamedTuple):
    """A line of a log, or the part of one, that holds no "8=FIX" and does not look like FIX
    fields (no two `<digits>=<bytes><delimiter>` in a row): ordinary log text, such as
    `INFO session opened`. `data` is the input from `offset` on, without its line break."""

    offset: int
    data: bytes

    def __replace__(self, **changes: Any) -> Self:
        return self._replace(**changes)


LogMessage.__module__ = LogGarble.__module__ = LogText.__module__ = "kavlo.logs"

LogRecord = LogMessage | LogGarble | LogText
