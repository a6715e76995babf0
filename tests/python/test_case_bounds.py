"""A case that hangs is ended at its bound (pytest's --timeout, which ctest
passes from NYS_PYTEST_CASE_TIMEOUT), named, with the stack that shows where
it hangs: in Python, inside a call of the kit (the interpreter lock
released), or in a call that holds the lock. Each case of hung_cases.py runs
in a pytest of its own, with this suite's settings (pytest.ini, conftest.py)
and a bound of BOUND_S."""
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import LOCKED_GRACE_S, python_env
from wait_support import RUN_S

HERE = Path(__file__).resolve().parent
BOUND_S = 3
LOCKED_S = BOUND_S + min(BOUND_S, LOCKED_GRACE_S)  # where the case holds the interpreter lock


@pytest.mark.parametrize("case, ended_at, stack", [
    ("test_hangs_in_python", BOUND_S, ["+++ Timeout +++", "time.sleep(0.01)"]),
    ("test_hangs_inside_a_call_of_the_kit", BOUND_S,
     ["+++ Timeout +++", "nm.receiveFrameFromDecoder(0, nm.frame(), None, HOUR_MS)"]),
    # The fault handler's stack: file, line and function of each frame.
    ("test_hangs_holding_the_interpreter_lock", LOCKED_S,
     [f"Timeout (0:00:{LOCKED_S:02d})!", "hung_cases.py\", line", "in test_hangs_holding_the_interpreter_lock"]),
])
def test_a_hung_case_is_ended_at_its_bound_and_named(case, ended_at, stack):
    start = time.monotonic()
    try:
        run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", f"--timeout={BOUND_S}",
                              f"hung_cases.py::{case}"], cwd=HERE, env=python_env(), capture_output=True,
                             text=True, timeout=RUN_S)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{case} was not ended by its bound of {BOUND_S} s: still running after {RUN_S:.0f} s")
    took = time.monotonic() - start
    output = run.stdout + run.stderr
    assert run.returncode == 1, output
    assert took >= ended_at, f"ended after {took:.1f} s, before its bound of {ended_at} s:\n{output}"
    if ended_at == BOUND_S:
        assert f"hung_cases.py::{case} did not end within its bound of {BOUND_S} s" in run.stderr, output
    for text in stack:
        assert text in run.stderr, output
