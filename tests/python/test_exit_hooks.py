"""Interpreter exit while atexit hooks still need the module: hooks
registered before the import (or after it) stop and join daemon workers
inside lock-releasing calls, and drain outstanding reports; a report
callable that blocks, or wakes only after the exit stopped waiting for it,
keeps neither the process from ending nor it from ending with the program's
own status."""
import json

import pytest

from exit_support import run_child

# What the exit gate relies on (a detail of CPython's atexit module): an
# object referenced only by its atexit registration is dropped after every
# hook has run, whenever registered, while the interpreter does not count as
# finalizing yet.
SENTINEL = """
import atexit, json, sys
ran = []
class Sentinel:
    def __del__(self):
        print(json.dumps({"ran": ran, "finalizing": sys.is_finalizing()}), flush=True)
atexit.register(ran.append, "registered first")
atexit.register(lambda sentinel: ran.append("sentinel's"), Sentinel())
atexit.register(ran.append, "registered last")
"""


def test_atexit_list_is_dropped_after_the_last_hook():
    r = run_child(SENTINEL)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"ran": ["registered last", "sentinel's", "registered first"],
                                    "finalizing": False}


JOIN_WORKERS = """
import atexit, json, threading
from wait_support import PATIENCE_S
stop = threading.Event()
workers = []
def join_workers():
    stop.set()
    for t in workers:
        t.join(PATIENCE_S)
    print(json.dumps(sum(t.is_alive() for t in workers)), flush=True)
{before}
import _nystream_pybind11 as m
nm, nrt = m.nymedia, m.nyrt
{after}
calls = [lambda: nm.receiveFrameFromDecoder(0, nm.frame(), None, 20), lambda: nm.sendStreamToDecoder(0, None, 20),
         lambda: nrt.synchronizeDevice(0, 20)]
started = threading.Barrier(len(calls) + 1)
def loop(call):
    call()
    started.wait()
    while not stop.is_set():
        call()
for call in calls:
    workers.append(threading.Thread(target=loop, args=(call,), daemon=True))
    workers[-1].start()
started.wait()
"""


HOOK = "atexit.register(join_workers)"
# Where the joining hook is registered: (code before the import, code after).
HOOK_PLACES = {
    "before the import": (HOOK, ""),
    "after the import": ("", HOOK),
    # The program ran (and so emptied) the atexit list itself: the exit gate
    # stays open and still closes only at the exit.
    "after a run of the atexit list": ("", "atexit._run_exitfuncs()\nthreading.Event().wait(0.01)\n"
                                           "assert atexit._ncallbacks() == 1  # the gate's own, registered again\n"
                                           + HOOK),
}


@pytest.mark.parametrize("where", sorted(HOOK_PLACES))
def test_hook_joins_workers_inside_calls(where):
    before, after = HOOK_PLACES[where]
    r = run_child(JOIN_WORKERS.format(before=before, after=after))
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.strip() == "0"  # no worker left alive


DRAIN = """
import atexit, json
import _nysim
def drain():
    _nysim.holdReports(0, False)
    status = synchronized(p.stream)
    print(json.dumps([status, len(rec.calls)]), flush=True)
atexit.register(drain)
from _nystream_pybind11 import nyrt
from nyrt_support import Pipeline, Recorder, synchronized
p = Pipeline(1, report_fused=False)
rec = Recorder(p)
assert nyrt.subscribeStreamReport(p.stream, rec, None) == 0
_nysim.holdReports(0, True)
for i, o in p.inputs(4):
    assert nyrt.runStreamAsync(p.stream, i, o) == 0
"""


def test_hook_registered_before_the_import_drains_reports():
    r = run_child(DRAIN)
    # A hook that raises leaves the status 0: only its output shows it ran.
    assert r.returncode == 0 and r.stdout, r.stderr[-2000:]
    assert json.loads(r.stdout) == [0, 4]


# The callable blocks on a queue nobody reads, or wakes only once the exit
# stopped waiting for it (2 s) and the interpreter is finalizing.
STUCK = """
import queue, sys, threading, time
from _nystream_pybind11 import nyrt
from nyrt_support import Pipeline, Recorder
from wait_support import PATIENCE_S
p = Pipeline(1, report_fused=False)
inside = threading.Event()
full = queue.Queue(maxsize=1)
full.put(0)
def report(uid, input, output):
    inside.set()
    {action}
assert nyrt.subscribeStreamReport(p.stream, Recorder(p, report), None) == 0
(i, o), = p.inputs(1)
assert nyrt.runStreamAsync(p.stream, i, o) == 0
assert inside.wait(PATIENCE_S)
sys.exit(3)
"""


@pytest.mark.parametrize("action", ["full.put(1)", "time.sleep(3)"])
def test_exit_with_a_stuck_callback(action):
    # Ends within the child's time limit, and without an abort (a report
    # callback waited for without bound kept it forever).
    r = run_child(STUCK.format(action=action))
    assert r.returncode == 3, r.stderr[-2000:]
