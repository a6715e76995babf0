"""Cases that never end, for test_case_bounds.py, which runs each in a pytest
of its own under a short bound (not collected with the suite: the file's name
does not start with test_)."""
import ctypes
import os
import subprocess
import sys
import time

import pytest

import _nystream_pybind11 as m
from conftest import python_env
from nymedia_support import media  # noqa: F401 (a fixture)
from wait_support import PATIENCE_S, eventually

nm = m.nymedia
HOUR_MS = 3_600_000

# A child interpreter that leaves processes running, as a sample under test
# may: an interpreter started through a shell that waits for it, and one in
# a session (and process group) of its own, stopped (SIGSTOP) as a sample
# frozen at a phase is. Each one's pid goes to the file NYS_CASE_PIDS
# names (LEFT_RUNNING of them); then it sleeps.
LEAVES_PROCESSES = """
import os, signal, subprocess, sys, time

sleeps = [sys.executable, "-c", "import time; time.sleep(3600)"]
with open(os.environ["NYS_CASE_PIDS"], "a") as pids:
    pids.write(f"{os.getpid()}\\n")
shell = subprocess.Popen(["sh", "-c", '"$@" & echo $! >> "$NYS_CASE_PIDS"; wait', "sh"] + sleeps)
alone = subprocess.Popen(sleeps, start_new_session=True)
os.kill(alone.pid, signal.SIGSTOP)
with open(os.environ["NYS_CASE_PIDS"], "a") as pids:
    pids.write(f"{shell.pid}\\n{alone.pid}\\n")
time.sleep(3600)
"""
LEFT_RUNNING = 4


def noted():
    with open(os.environ["NYS_CASE_PIDS"]) as pids:
        return pids.read().split()


def test_hangs_in_python():
    while True:
        time.sleep(0.01)


def test_hangs_inside_a_call_of_the_kit(media):  # noqa: F811
    # A receive on a running channel that is sent nothing: it waits an hour,
    # with the interpreter lock released.
    p = nm.decChannelParamters()
    p.codecType = nm.codecType.NYMEDIA_CODEC_DEC_JPEG
    p.pixelFormat = nm.pixelFormat.NYMEDIA_PIX_FMT_NV12
    assert nm.createDecoderChannel(p, 0) == 0
    assert nm.startDecoder(0) == 0
    nm.receiveFrameFromDecoder(0, nm.frame(), None, HOUR_MS)


def test_hangs_holding_the_interpreter_lock():
    # A C call through ctypes.PyDLL keeps the interpreter lock, as a call of
    # the kit that waits without releasing it would.
    ctypes.PyDLL(None).sleep(3600)


@pytest.fixture
def child_left_running():
    """A child interpreter that left its processes running, all of them
    noted. Its cases' bound covers their function only (func_only): starting
    three interpreters takes seconds on a loaded machine, longer than the
    bound these cases run under, and the bound must find each case where it
    hangs, not still starting."""
    child = subprocess.Popen([sys.executable, "-c", LEAVES_PROCESSES], env=python_env())
    assert eventually(lambda: os.path.exists(os.environ["NYS_CASE_PIDS"]) and len(noted()) == LEFT_RUNNING), (
        f"the child interpreter's processes did not start within {PATIENCE_S:.0f} s")
    return child


@pytest.mark.timeout(func_only=True)
def test_hangs_waiting_for_its_child_interpreter(child_left_running):
    child_left_running.wait()


@pytest.mark.timeout(func_only=True)
def test_hangs_holding_the_interpreter_lock_beside_its_child_interpreter(child_left_running):
    ctypes.PyDLL(None).sleep(3600)
