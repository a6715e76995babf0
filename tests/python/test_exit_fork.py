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
from nyrt_support import Pipeline, Recorder, child_status, synchronized
from wait_support import PATIENCE_S

sys.setswitchinterval(1000)  # a thread waiting for the lock does not get it by time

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
    release.wait(PATIENCE_S)
rec = Recorder(p, report)
assert nyrt.subscribeStreamReport(p.stream, rec, None) == 0

def run_one():
    (i, o), = p.inputs(1)
    assert nyrt.runStreamAsync(p.stream, i, o) == 0

def after_reports():
    release.set()
    run_one()
    assert synchronized(p.stream) == 0
    return os.fork(), None

def during_a_report():
    release.clear()
    inside.clear()
    run_one()
    assert inside.wait(PATIENCE_S)
    pid = os.fork()
    if pid != 0:
        release.set()
    return pid, synchronized(p.stream) if pid != 0 else None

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
    r = run_child(FORKS)
    assert r.returncode == 0, r.stderr[-3000:]
    results = json.loads(r.stdout.strip().splitlines()[-1])
    expected = {}
    for scenario in ("returning_from_a_decode_call", "after_reports", "during_a_report"):
        for how, status in (("exit", 7), ("return", 0)):
            expected[scenario + " " + how] = [status, 0 if scenario == "during_a_report" else None]
    expected["reports"] = 4  # after_reports twice, during_a_report twice
    assert results == expected


FORK_IN_A_CALLABLE = """
import atexit, concurrent.futures, json, os, sys, threading, time
import _nysim
from _nystream_pybind11 import nybase, nyrt
from nyrt_support import Pipeline, address, child_status, synchronized

class RefusingFile:
    def write(self, text):
        return len(text)
    def flush(self):
        raise OSError("no room for the child's output")

def refuse_stdout():
    sys.stdout = RefusingFile()

# Starts a thread of the child (by `start`) whose work ends after the
# callable, and an atexit hook, then ends the callable by `end`.
def with_thread(name, end, start=lambda work: threading.Thread(target=work).start()):
    def work():
        time.sleep(0.2)
        sys.stdout.write("child thread: " + name + "\\n")
    def case():
        atexit.register(sys.stdout.write, "child atexit: " + name + "\\n")
        start(work)
        end()
    return case

def daemon(work):
    threading.Thread(target=threading.Event().wait, daemon=True).start()  # never ends
    threading.Thread(target=work).start()

def executor(work):
    concurrent.futures.ThreadPoolExecutor(1).submit(work)  # never shut down

CASES = {
    "exit 4": lambda: sys.exit(4),
    "exit None": lambda: sys.exit(None),
    "exit text": lambda: sys.exit("the child's farewell"),
    "return": lambda: None,
    "raise": lambda: 1 / 0,
    "stdout refuses the flush": refuse_stdout,
    "thread, return": with_thread("thread, return", lambda: None),
    "thread, exit 5": with_thread("thread, exit 5", lambda: sys.exit(5)),
    "thread, raise": with_thread("thread, raise", lambda: 1 / 0),
    "thread and daemon thread": with_thread("thread and daemon thread", lambda: None, daemon),
    "executor": with_thread("executor", lambda: None, executor),
    # The card's thread known to the threading module from here on: a thread
    # it starts is a daemon unless told otherwise, as one that any thread the
    # module did not start starts.
    "known thread, return": with_thread("known thread, return", lambda: None,
                                        lambda work: threading.Thread(target=work, daemon=False).start()),
}
KNOWN = {"known thread, return"}
names = list(CASES)
parent = os.getpid()
children = {}
reported = []

def report(op, input, output, status, user):
    if os.getpid() != parent:
        os._exit(99)  # a report of the parent's delivered in a child
    reported.append(address(input))
    if output is not None:
        nybase.destroyDataset(output)  # a leaf's report: the caller's buffers
    if len(children) == len(names):
        return
    name = names[len(children)]
    if name in KNOWN:
        threading.current_thread()
    pid = os.fork()
    if pid == 0:
        sys.stdout.write("child: " + name + "\\n")  # not flushed: the child's end flushes it
        CASES[name]()
        return
    children[name] = pid

p = Pipeline(1, report_fused=False)
assert nyrt.subscribeStreamReport(p.stream, report, None) == 0
_nysim.holdReports(0, True)  # every input queued before the first report
inputs = p.inputs(len(names) + 1)  # the last child too has a queued report of the parent's after it
for i, o in inputs:
    assert nyrt.runStreamAsync(p.stream, i, o) == 0
_nysim.holdReports(0, False)
status = synchronized(p.stream)
statuses = {name: child_status(pid) for name, pid in children.items()}
once = reported == [address(i) for i, _ in inputs]
print(json.dumps({"synchronized": status, "statuses": statuses, "each report once": once}), flush=True)
"""


THREAD_CASES = ("thread, return", "thread, exit 5", "thread, raise", "thread and daemon thread", "executor",
                "known thread, return")


def test_a_child_forked_in_a_report_callable_ends_as_a_main_program_ends():
    """A callable that forks returns, or raises, in the child on the card's
    thread: the child ends with the status of Python's exit (its standard
    files flushed) instead of going back to the card, which would end it
    with 0. Before the flush it waits for the non-daemon threads it started
    (an executor's too, whether or not the card's thread was known to the
    threading module), not for its daemon threads; its atexit hooks do not
    run."""
    r = run_child(FORK_IN_A_CALLABLE)
    assert r.returncode == 0, r.stderr[-3000:]
    results = json.loads(r.stdout.strip().splitlines()[-1])
    assert results == {
        "synchronized": 0,
        "statuses": {"exit 4": 4, "exit None": 0, "exit text": 1, "return": 0, "raise": 1,
                     "stdout refuses the flush": 120, "thread, return": 0, "thread, exit 5": 5,
                     "thread, raise": 1, "thread and daemon thread": 0, "executor": 0,
                     "known thread, return": 0},
        "each report once": True,
    }
    for name in ("exit 4", "exit None", "exit text", "return", "raise") + THREAD_CASES:
        assert "child: " + name + "\n" in r.stdout
    for name in THREAD_CASES:
        assert "child thread: " + name + "\n" in r.stdout
        assert "child atexit: " + name not in r.stdout
    assert "the child's farewell\n" in r.stderr
    assert "ZeroDivisionError" in r.stderr  # reported as unraisable
    assert "no room for the child's output" in r.stderr
