"""Interpreter exit with daemon threads inside calls that release the
interpreter lock (test_exit_*.py): the process ends with status 0 every time.

While the interpreter shuts down, CPython ends a daemon thread that asks for
the lock again; a call that took the lock back through a noexcept destructor
ended the process with SIGABRT instead. Each case runs one child
interpreter, which imports the module once and forks EXITS processes; each
of them starts daemon threads that loop in one entry point and returns from
its main code while they are inside the call."""
import json
import os
from pathlib import Path

from conftest import python_env, run_isolated

EXITS = 10
PARALLEL = 2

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


def check_exits(call):
    """Runs EXITS exits with daemon threads looping in `call` (an expression)
    and checks that every one ends with status 0."""
    r = run_isolated(CHILD.format(call=call, exits=EXITS, parallel=PARALLEL))
    assert r.returncode == 0, r.stderr[-2000:]
    statuses = json.loads(r.stdout.strip().splitlines()[-1])
    assert len(statuses) == EXITS
    # os.wait statuses: 0 is a normal exit with status 0 (SIGABRT shows as 6).
    assert statuses == [0] * EXITS


def run_child(code):
    """Runs `code` in a new interpreter that can import the tests' helpers
    (nyrt_support); the CompletedProcess with text output."""
    env = python_env()
    return run_isolated(code, env={"PYTHONPATH": env["PYTHONPATH"] + os.pathsep + str(Path(__file__).parent)})
