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
"""
import ctypes
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("NYS_BUILD_DIR", ROOT / "build"))
LIB_DIR = BUILD_DIR / "lib"
MODULE_DIRS = [LIB_DIR, BUILD_DIR / "tests" / "python", BUILD_DIR / "bench" / "python"]

for _d in reversed(MODULE_DIRS):
    if str(_d) not in sys.path:
        sys.path.insert(0, str(_d))

import _nysim  # noqa: E402  (needs the path above)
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


def pytest_configure(config):
    _config.append(config)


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
