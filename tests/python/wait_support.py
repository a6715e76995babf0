"""How long the Python tests wait for the machine. A test waits for what it
needs (a picture, a report, an idle card, another thread's step) and not a
moment longer; its bound only turns a wait that never ends into a failure
instead of a hang. A loaded machine (a whole suite run beside others, under
a sanitizer) may leave a thread unscheduled for seconds, so the bound is far
beyond that: only a failing test reaches it. The C++ tests' bound is the
same (tests/support/nys_wait_support.h)."""
import time

PATIENCE_MS = 60000
PATIENCE_S = PATIENCE_MS / 1000


def eventually(done):
    """Checks `done()` until it holds (True) or PATIENCE_S passed (False),
    resting a millisecond between checks: for a condition that no call can
    wait for (another thread's progress, a count read through a getter)."""
    deadline = time.monotonic() + PATIENCE_S
    while not done():
        if time.monotonic() >= deadline:
            return bool(done())
        time.sleep(0.001)
    return True
