"""Helpers shared by the test modules: building frames, and measuring leaks and allocation failures."""

import gc
import os
import sys

SOH = b"\x01"


def frame(body=b"35=0\x01", begin=b"FIX.4.2", length=None, checksum=None):
    """A frame around `body`, with a correct BodyLength and CheckSum unless they are given.

    `length` is the BodyLength text (bytes); `checksum` an int written as three digits, or the
    CheckSum text itself (bytes).
    """
    declared = str(len(body)).encode() if length is None else length
    head = b"8=" + begin + SOH + b"9=" + declared + SOH + body
    if checksum is None:
        checksum = sum(head) % 256
    written = b"%03d" % checksum if isinstance(checksum, int) else checksum
    return head + b"10=" + written + SOH


F = frame()  # 8=FIX.4.2|9=5|35=0|10=161|
F_EXTRA = frame(b"35=C\x019000=3\x019001=a\x01b\x01")  # a data field whose length tag is 9000
assert F == b"8=FIX.4.2\x019=5\x0135=0\x0110=161\x01"


def rss():
    """The process's resident set size in bytes; sees C++ allocations that Python's counters miss.
    None where there is no /proc (macOS, Windows): there only Python's counters are compared."""
    try:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except FileNotFoundError:
        return None


def fails(call, *args, **kwargs):
    """Makes the call, which must raise; returns the type of what it raised."""
    try:
        call(*args, **kwargs)
    except BaseException as error:  # noqa: B036 - the internal error derives from BaseException
        return type(error)
    raise AssertionError(f"{call!r} did not raise")


def growth(call, classes, rounds, warm_up, rss_slack=256 * 1024):
    """Runs `call` `rounds` times after a warm-up; returns the growth of Python blocks, of each class's
    reference count and of the RSS (None where rss() cannot tell).

    The RSS is the whole process's, so a thread that another test left running (a pool, a decoder,
    the allocator giving pages back) can grow it within one window. A leak grows it in every window:
    when the first grows by `rss_slack` or more, up to two more windows of `rounds` calls are
    measured and the smallest growth is returned.
    """

    def snapshot():
        gc.collect()
        return sys.getallocatedblocks(), [sys.getrefcount(cls) for cls in classes], rss()

    def window():
        before = rss()
        for _ in range(rounds):
            call()
        gc.collect()
        return rss() - before

    for _ in range(warm_up):
        call()
    blocks, refs, resident = snapshot()
    for _ in range(rounds):
        call()
    blocks_after, refs_after, resident_after = snapshot()
    grown = None if resident is None else resident_after - resident
    for _ in range(2):
        if grown is None or grown < rss_slack:
            break
        grown = min(grown, window())
    return blocks_after - blocks, [after - before for before, after in zip(refs, refs_after)], grown


def is_allocation_failure(error):
    """MemoryError, the internal error (outside Exception) that a null object pointer becomes, or the
    interpreter's own SystemError that `except E as e` can give when an allocation fails while it runs
    (3.12 and 3.13 alike, with no kavlo code involved)."""
    if isinstance(error, MemoryError):
        return True
    if isinstance(error, SystemError) and error.args == ("error return without exception set",):
        return True
    return not isinstance(error, Exception) and error.args == ("PyObject pointer is null",)


# More RawMessage objects than kavlo._core keeps of freed ones for reuse.
SPARE_MESSAGES_DRAINED = 16


def failing(call, nth):
    """Calls `call()` with its nth Python allocation (counted from 0) failing; returns (result, error).

    kavlo._core reuses a few freed RawMessage objects instead of allocating new ones; messages held
    alive through the call leave it none, so the call allocates every object it makes.
    """
    import _testcapi

    from kavlo._core import Tokenizer

    tokenize = Tokenizer().tokenize
    drained = [tokenize(F) for _ in range(SPARE_MESSAGES_DRAINED)]
    _testcapi.set_nomemory(nth, nth + 1)
    try:
        return call(), None
    except BaseException as error:  # noqa: B036 - the internal error derives from BaseException
        return None, error
    finally:
        _testcapi.remove_mem_hooks()
        del drained


def as_bytes(item):
    """A batch of the columns reader with its buffers as bytes: the large ones come as objects that
    show a vector of the native batch in place, through the buffer protocol, and compare by identity."""
    if item is None or isinstance(item, (int, float, str, bytes)):
        return item
    if isinstance(item, (tuple, list)):
        return type(item)(as_bytes(part) for part in item)
    return bytes(item)
