"""What one large feed costs in address space: about the chunk's size, not twice it."""

import os
import textwrap

import pytest

# ASan reserves terabytes of address space up front, so an address-space limit cannot hold there.
pytestmark = pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""), reason="an address-space limit does not work under ASan"
)

LARGE_FEED = textwrap.dedent(
    """
    import resource
    from kavlo._core import Garble, MessageStream

    SIZE = 256 << 20
    chunk = bytes(SIZE)
    stream = MessageStream()
    with open("/proc/self/status") as status:
        vm_size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    # Room for one copy of the chunk and its slack of an eighth, not for a block twice its size.
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (vm_size + int(1.3 * SIZE), hard))
    stream.feed(chunk)
    item = stream.next_message()
    assert type(item) is Garble, item
    print("fed", SIZE)
    """
)


@pytest.mark.slow
@pytest.mark.linux_only
def test_one_large_feed_fits_in_little_more_than_its_size(run_python):
    assert run_python(LARGE_FEED).stdout.split() == ["fed", str(256 << 20)]
