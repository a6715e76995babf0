"""Exit with daemon threads inside the runtime calls that release the
interpreter lock (see exit_support)."""
import pytest

from exit_support import check_exits

# Each entry point is called with arguments the library answers at once
# (with or without an error): the lock is released and taken back all the
# same.
CALLS = {
    "runStream": "nrt.runStream(None, None, None, 1)",
    "runStreamAsync": "nrt.runStreamAsync(None, None, None)",
    "destroyOpStream": "nrt.destroyOpStream(None)",
    "synchronizeStream": "nrt.synchronizeStream(None, 1)",
    "synchronizeDevice": "nrt.synchronizeDevice(0, 1)",
}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_exit_with_daemon_threads_inside_a_call(name):
    check_exits(CALLS[name])
