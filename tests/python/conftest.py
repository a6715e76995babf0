"""Shared fixtures of the Python tests.

ctest runs each test_*.py with PYTHONPATH and NYS_BUILD_DIR set for the build
it belongs to; run by hand (``/usr/bin/python3 -m pytest tests/python``) the
tests use build/ of this checkout.

- ``sim`` (autouse): the test-only ``_nysim`` module, with the simulated card
  reset before and after every test. Add further autouse fixtures here for
  other stand-ins (media, management) so that every test starts clean.
- ``run_isolated(code)``: runs code in a fresh interpreter; for imports and
  cases that may crash the process.
- ``control_library(name)``: a ctypes handle on ``lib<name>.so`` of the build,
  for extern "C" test-control libraries.
- Each failure is written out as it happens (see pytest_runtest_logreport).
- A case that does not end by its bound (pytest's --timeout, which ctest
  gives; pytest.ini sets pytest-timeout's thread method) is ended and named,
  with the stack of every thread (see pytest_timeout_set_timer), and so are
  the processes it started, and theirs (case_processes.py).
"""
import ctypes
import faulthandler
import os
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest
import pytest_timeout

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("NYS_BUILD_DIR", ROOT / "build"))
LIB_DIR = BUILD_DIR / "lib"
MODULE_DIRS = [LIB_DIR, BUILD_DIR / "tests" / "python", BUILD_DIR / "bench" / "python"]

for _d in reversed(MODULE_DIRS):
    if str(_d) not in sys.path:
        sys.path.insert(0, str(_d))

import _nysim  # noqa: E402  (needs the path above)
from case_processes import Keeper  # noqa: E402
from wait_support import RUN_S  # noqa: E402


def python_env(extra=None):
    """Environment of a child interpreter that imports the kit's modules."""
    env = dict(os.environ)
    paths = [str(d) for d in MODULE_DIRS]
    if env.get("PYTHONPATH"):
        paths.append(env["PYTHONPATH"])
    env["PYTHONPATH"] = os.pathsep.join(paths)
    env["NYS_BUILD_DIR"] = str(BUILD_DIR)
    env.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    if extra:
        env.update(extra)
    return env


def run_isolated(code, timeout=RUN_S, env=None):
    """Runs `code` (dedented) in a new interpreter and returns the
    CompletedProcess with text stdout and stderr."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=python_env(env))


def control_library(name):
    """ctypes handle on lib<name>.so of the build (loaded once per process)."""
    return ctypes.CDLL(str(LIB_DIR / f"lib{name}.so"))


@pytest.fixture(autouse=True)
def sim():
    _nysim.reset()
    yield _nysim
    _nysim.reset()


_config = []
# pytest's own stderr, which the output of a case (captured) does not reach:
# where the fault handler writes.
_stderr = []


# The keeper of the cases' processes (case_processes.py), once a case has a
# bound.
_keeper = []


def pytest_configure(config):
    _config.append(config)
    _stderr.append(open(os.dup(sys.stderr.fileno()), "w"))


def pytest_unconfigure(config):
    if _keeper:
        _keeper.pop().close()


@pytest.hookimpl(trylast=True)
def pytest_runtest_logreport(report):
    """Writes a failure out at once, with what failed, instead of only in the
    summary at the end: a run cut short by its time limit (ctest's, where
    each test that misses a wake-up fails only at a wait's time-out) still
    names the waits that did not wake."""
    reporter = _config[-1].pluginmanager.get_plugin("terminalreporter") if _config else None
    if not report.failed or reporter is None:
        return
    crash = getattr(report.longrepr, "reprcrash", None)
    what = crash.message if crash is not None else (str(report.longrepr).strip().splitlines() or [""])[-1]
    reporter.write("\n")  # after the progress characters of the line
    reporter.write_line(f"FAILED {report.nodeid} ({report.when}, {report.duration:.1f} s): {what}")
    reporter.flush()


# A case that holds the interpreter lock while it hangs (a call of the kit
# that waits without releasing it) stops the timer's thread too: the
# interpreter's fault handler, which needs no lock, ends it this much later.
LOCKED_GRACE_S = 30


@pytest.hookimpl(tryfirst=True)
def pytest_timeout_set_timer(item, settings):
    """pytest-timeout's thread method, naming the case: a thread that, at the
    case's bound, writes which case did not end, the case's captured output
    and every thread's stack (the case's own shows where it hangs, in Python
    or inside a call of the kit), and ends pytest with status 1. A signal's
    handler, pytest-timeout's default method, runs only once the main thread
    is back in the interpreter, which a case hung inside a call of the kit
    never is. Where the case holds the interpreter lock, the fault handler
    writes the stacks and ends pytest min(bound, LOCKED_GRACE_S) later.
    Either way the keeper (case_processes.py) stops the processes the case
    started before the stacks are written, and ends them once pytest is
    gone."""
    if settings.method != "thread":
        return None
    if not _keeper:
        _keeper.append(Keeper(_stderr[-1]))
    keeper = _keeper[-1]
    locked_s = min(settings.timeout, LOCKED_GRACE_S)
    keeper.case(item.nodeid, time.monotonic() + settings.timeout + locked_s / 2)

    def timed_out():
        _stderr[-1].write(f"\n{item.nodeid} did not end within its bound of {settings.timeout:.10g} s "
                          "(pytest's --timeout): ended here, its stack below\n")
        _stderr[-1].flush()
        keeper.stop()
        pytest_timeout.timeout_timer(item, settings.timeout)

    timer = threading.Timer(settings.timeout, timed_out)
    timer.name = f"case bound of {item.nodeid}"
    timer.daemon = True
    faulthandler.dump_traceback_later(settings.timeout + locked_s, exit=True, file=_stderr[-1])

    def cancel():
        faulthandler.cancel_dump_traceback_later()
        timer.cancel()
        timer.join()
        keeper.done()

    item.cancel_timeout = cancel
    timer.start()
    return True
