"""A case that hangs is ended at its bound (pytest's --timeout, which ctest
passes from NYS_PYTEST_CASE_TIMEOUT), named, with the stack that shows where
it hangs: in Python, inside a call of the kit (the interpreter lock
released), or in a call that holds the lock; and the processes it started
(a child interpreter, and what that started: through a shell, in a session
of its own, stopped) are ended with it, none left running once pytest
returned. Each case of hung_cases.py runs in a pytest of its own, with this
suite's settings (pytest.ini, conftest.py) and a bound of BOUND_S; the
pytests of the cases a run selected start together, as the first of them
starts, and wait for their bounds side by side."""
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import LOCKED_GRACE_S, python_env
from hung_cases import LEFT_RUNNING
from wait_support import PATIENCE_S, RUN_S, eventually

HERE = Path(__file__).resolve().parent
BOUND_S = 3
LOCKED_S = BOUND_S + min(BOUND_S, LOCKED_GRACE_S)  # where the case holds the interpreter lock
# The fault handler's stack where the case holds the lock: file, line and
# function of each frame.
LOCKED_STACK = [f"Timeout (0:00:{LOCKED_S:02d})!", "hung_cases.py\", line"]


def running(pid, marker):
    """The process `pid` runs (or is stopped), one with `marker` in its
    environment: a process the case started, not another that took its pid
    since."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            if stat.read().rsplit(")", 1)[1].split()[0] in "ZX":
                return False  # ended; its parent (or init) has not collected it yet
        with open(f"/proc/{pid}/environ", "rb") as environ:
            return marker.encode() in environ.read()
    except (FileNotFoundError, ProcessLookupError):
        return False


CASES = [
    ("test_hangs_in_python", BOUND_S, ["+++ Timeout +++", "time.sleep(0.01)"], 0),
    ("test_hangs_inside_a_call_of_the_kit", BOUND_S,
     ["+++ Timeout +++", "nm.receiveFrameFromDecoder(0, nm.frame(), None, HOUR_MS)"], 0),
    ("test_hangs_holding_the_interpreter_lock", LOCKED_S,
     LOCKED_STACK + ["in test_hangs_holding_the_interpreter_lock"], 0),
    ("test_hangs_waiting_for_its_child_interpreter", BOUND_S,
     ["+++ Timeout +++", "child_left_running.wait()"], LEFT_RUNNING),
    ("test_hangs_holding_the_interpreter_lock_beside_its_child_interpreter", LOCKED_S,
     LOCKED_STACK + ["in test_hangs_holding_the_interpreter_lock_beside_its_child_interpreter"], LEFT_RUNNING),
]


class HungRun:
    """The pytest of one case of hung_cases.py, started at once and waited
    for on a thread of its own, which notes when it ended: the cases wait
    for their bounds side by side instead of one after the other."""

    def __init__(self, case, folder):
        self.pids_file = folder / "pids"  # where the case's processes note their pids
        self.marker = f"NYS_CASE_PIDS={self.pids_file}"
        self.start = time.monotonic()
        self.process = subprocess.Popen(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", f"--timeout={BOUND_S}",
             f"hung_cases.py::{case}"], cwd=HERE, env=python_env({"NYS_CASE_PIDS": str(self.pids_file)}),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.output, self.end = None, None
        self.waiter = threading.Thread(target=self.wait, daemon=True)
        self.waiter.start()

    def wait(self):
        try:
            self.output = self.process.communicate(timeout=RUN_S)
            self.end = time.monotonic()
        except subprocess.TimeoutExpired:
            pass

    def pids(self):
        return self.pids_file.read_text().split() if self.pids_file.exists() else []

    def end_what_is_left(self):
        """Ends the pytest, where it is still running, and the case's
        processes still running."""
        if self.process.poll() is None:
            self.process.kill()
        self.waiter.join()
        for pid in self.pids():
            if running(pid, self.marker):
                os.kill(int(pid), signal.SIGKILL)


@pytest.fixture(scope="module")
def hung_runs(request, tmp_path_factory):
    """The pytest of each case this run selected, all started at once."""
    selected = {item.callspec.params["case"] for item in request.session.items
                if item.module is request.module and hasattr(item, "callspec")}
    runs = {case: HungRun(case, tmp_path_factory.mktemp("case")) for case, *_ in CASES if case in selected}
    yield runs
    for run in runs.values():
        run.end_what_is_left()


@pytest.mark.parametrize("case, ended_at, stack, left", CASES)
def test_a_hung_case_is_ended_at_its_bound_and_named(case, ended_at, stack, left, hung_runs):
    hung = hung_runs[case]
    hung.waiter.join(RUN_S)
    if hung.end is None:
        pytest.fail(f"{case} was not ended by its bound of {BOUND_S} s: still running after {RUN_S:.0f} s")
    took = hung.end - hung.start
    stdout, stderr = hung.output
    output = stdout + stderr
    pids, marker = hung.pids(), hung.marker
    try:
        assert hung.process.returncode == 1, output
        assert took >= ended_at, f"ended after {took:.1f} s, before its bound of {ended_at} s:\n{output}"
        if ended_at == BOUND_S:
            assert f"hung_cases.py::{case} did not end within its bound of {BOUND_S} s" in stderr, output
        for text in stack:
            assert text in stderr, output
        assert len(pids) == left, f"the case noted the processes {pids}, not {left} of them:\n{output}"
        assert eventually(lambda: not [pid for pid in pids if running(pid, marker)]), (
            f"left running {PATIENCE_S:.0f} s after pytest returned: "
            f"{[pid for pid in pids if running(pid, marker)]} of the case's processes {pids}:\n{output}")
        if left:
            ended = f"hung_cases.py::{case}: ended the processes it left running: "
            line = next((line for line in stderr.splitlines() if line.startswith(ended)), "")
            assert all(f" {pid} (" in line for pid in pids), f"not named as ended: {pids}:\n{output}"
    finally:
        hung.end_what_is_left()
