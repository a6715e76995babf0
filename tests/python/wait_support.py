"""How long the Python tests wait for the machine. A test waits for what it
needs (a picture, a report, an idle card, another thread's step) and not a
moment longer; its bound only turns a wait that never ends into a failure
instead of a hang. A loaded machine (a whole suite run beside others, under
a sanitizer) may leave a thread unscheduled for seconds, so the bound is far
beyond that: only a failing test reaches it. The C++ tests' bound is the
same (tests/support/nys_wait_support.h).

A call that waits for an event (a receive for a picture, a send for room, a
synchronisation for the last report, an idle wait for the end of the work)
is given PATIENCE_MS as its own time-out and must end within WAKE_S of the
event. Some such calls succeed when they run to their time-out (what they
wait for is there by then), so only the time tells a wait that woke from one
that missed its wake-up: timely() and woken() fail the test there, within a
patience, naming the wait, where it would otherwise pass a patience later."""
import time

PATIENCE_MS = 60000
PATIENCE_S = PATIENCE_MS / 1000
WAKE_S = PATIENCE_S / 2
# A child program's whole run (a sample, a fresh interpreter): work, not a
# wait for an event. It takes seconds, tens of seconds on a loaded machine
# under the sanitizers; its bound only turns a run that never ends into a
# failure.
RUN_S = 4 * PATIENCE_S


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


def missed(what):
    return (f"{what} did not end within {WAKE_S:.0f} s of what it waits for: "
            "it missed its wake-up and ran to its time-out")


def timely(what, wait, *args):
    """wait(*args) (a call that waits with PATIENCE_MS as its time-out, for
    an event that comes before or while it waits), what it returns; fails,
    naming `what`, where it took WAKE_S or longer."""
    start = time.monotonic()
    result = wait(*args)
    assert time.monotonic() - start < WAKE_S, missed(what)
    return result


def woken(what, thread):
    """Joins `thread`, whose waiting call must end now that the event that
    ends it has come (the caller made it come just before); fails, naming
    `what`, where it has not ended within WAKE_S."""
    thread.join(WAKE_S)
    assert not thread.is_alive(), missed(what)
