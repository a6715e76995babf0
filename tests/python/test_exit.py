"""Interpreter exit with daemon threads inside calls that release the
interpreter lock: the process ends with status 0 every time.

While the interpreter shuts down, CPython ends a daemon thread that asks for
the lock again; a call that took the lock back through a noexcept destructor
ended the process with SIGABRT instead. Each case runs one child
interpreter, which imports the module once and forks EXITS processes; each
of them starts daemon threads that loop in one entry point and returns from
its main code while they are inside the call."""
import json

import pytest

from conftest import run_isolated

EXITS = 10
PARALLEL = 2

# Entry points that release the lock, each called with arguments the library
# answers at once (with or without an error): the lock is released and taken
# back all the same.
CALLS = {
    "sendStreamToDecoder": "nm.sendStreamToDecoder(0, None, 1)",
    "receiveFrameFromDecoder": "nm.receiveFrameFromDecoder(0, nm.frame(), None, 1)",
    "sendFrameToEncoder": "nm.sendFrameToEncoder(0, nm.frame(), None, 1)",
    "runStream": "nrt.runStream(None, None, None, 1)",
    "runStreamAsync": "nrt.runStreamAsync(None, None, None)",
    "destroyOpStream": "nrt.destroyOpStream(None)",
    "synchronizeStream": "nrt.synchronizeStream(None, 1)",
    "synchronizeDevice": "nrt.synchronizeDevice(0, 1)",
}

CHILD = """
import json, os, resource, sys, threading
import _nystream_pybind11 as m
nm, nrt = m.nymedia, m.nyrt

def call():
    {call}

def exit_with_daemons():
    os.dup2(os.open(os.devnull, os.O_WRONLY), 2)  # the runtime logs each refused call
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    started = threading.Barrier(5)
    def loop():
        call()
        started.wait()
        while True:
            call()
    for _ in range(4):
        threading.Thread(target=loop, daemon=True).start()
    started.wait()  # every thread has made a call; now the interpreter exits

statuses, running = [], set()
for _ in range({exits}):
    if len(running) == {parallel}:
        pid, status = os.wait()
        running.discard(pid)
        statuses.append(status)
    pid = os.fork()
    if pid == 0:
        exit_with_daemons()
        break
    running.add(pid)
else:
    while running:
        pid, status = os.wait()
        running.discard(pid)
        statuses.append(status)
    print(json.dumps(statuses))
"""


@pytest.mark.parametrize("name", sorted(CALLS))
def test_exit_with_daemon_threads_inside_a_call(name):
    r = run_isolated(CHILD.format(call=CALLS[name], exits=EXITS, parallel=PARALLEL), timeout=240)
    assert r.returncode == 0, r.stderr[-2000:]
    statuses = json.loads(r.stdout.strip().splitlines()[-1])
    assert len(statuses) == EXITS
    # os.wait statuses: 0 is a normal exit with status 0 (SIGABRT shows as 6).
    assert statuses == [0] * EXITS
