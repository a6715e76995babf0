"""Exit with daemon threads inside the media calls that release the
interpreter lock (see exit_support)."""
import pytest

from exit_support import check_exits

# Each entry point is called with arguments the library answers at once
# (with or without an error): the lock is released and taken back all the
# same.
CALLS = {
    "sendStreamToDecoder": "nm.sendStreamToDecoder(0, None, 1)",
    "receiveFrameFromDecoder": "nm.receiveFrameFromDecoder(0, nm.frame(), None, 1)",
    "sendFrameToEncoder": "nm.sendFrameToEncoder(0, nm.frame(), None, 1)",
    "receiveStreamFromEncoder": "nm.receiveStreamFromEncoder(0, nm.stream(), 1)",
}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_exit_with_daemon_threads_inside_a_call(name):
    check_exits(CALLS[name])
