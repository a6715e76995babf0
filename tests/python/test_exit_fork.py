"""Children forked from a process that uses the module end with their own
status, by sys.exit (7) or by returning from the main code (0): forked while
another thread returns from a decode call (waiting for the interpreter lock),
after reports reached a callable (the card's thread has its own thread
state, and the card's device thread ran), and while a callable runs. The
parent goes on as before."""
import json

from exit_support import run_child

FORKS = """
import json, os, sys, threading, time
from _nystream_pybind11 import nymedia as nm, nyrt
from nyrt_support import Pipeline, Recorder

sys.setswitchinterval(1000)  # a thread waiting for the lock does not get it by time

def child_status(pid):
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"

def returning_from_a_decode_call():
    ready = threading.Event()
    def decode():
        ready.set()
        nm.receiveFrameFromDecoder(0, nm.frame(), None, 1)
    worker = threading.Thread(target=decode)
    worker.start()
    ready.wait()
    end = time.monotonic() + 0.1  # the call returns and waits for the lock this thread keeps
    while time.monotonic() < end:
        pass
    pid = os.fork()
    if pid != 0:
        worker.join()
    return pid, None

p = Pipeline(1, report_fused=False)
inside, release = threading.Event(), threading.Event()
def report(uid, input, output):
    inside.set()
    release.wait(20)
rec = Recorder(p, report)
assert nyrt.subscribeStreamReport(p.stream, rec, None) == 0

def run_one():
    (i, o), = p.inputs(1)
    assert nyrt.runStreamAsync(p.stream, i, o) == 0

def after_reports():
    release.set()
    run_one()
    assert nyrt.synchronizeStream(p.stream, 10000) == 0
    return os.fork(), None

def during_a_report():
    release.clear()
    inside.clear()
    run_one()
    assert inside.wait(10)
    pid = os.fork()
    if pid != 0:
        release.set()
    return pid, nyrt.synchronizeStream(p.stream, 10000) if pid != 0 else None

def main():
    results = {}
    for scenario in (returning_from_a_decode_call, after_reports, during_a_report):
        for how in ("exit", "return"):
            pid, parent = scenario()
            if pid == 0:
                return how
            results[scenario.__name__ + " " + how] = [child_status(pid), parent]
    results["reports"] = len(rec.calls)
    print(json.dumps(results), flush=True)

if main() == "exit":
    sys.exit(7)
"""


def test_forked_children_end_with_their_own_status():
    r = run_child(FORKS, timeout=200)
    assert r.returncode == 0, r.stderr[-3000:]
    results = json.loads(r.stdout.strip().splitlines()[-1])
    expected = {}
    for scenario in ("returning_from_a_decode_call", "after_reports", "during_a_report"):
        for how, status in (("exit", 7), ("return", 0)):
            expected[scenario + " " + how] = [status, 0 if scenario == "during_a_report" else None]
    expected["reports"] = 4  # after_reports twice, during_a_report twice
    assert results == expected
