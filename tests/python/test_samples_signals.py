"""Signals and the Python samples before they run: Ctrl-C while a sample
imports its modules ends it at once, with nothing on stderr, from the first
line of their shared module on; imported by another program, a sample
leaves the signal handlers alone. (Signals while
the samples run: test_samples_endings.py.)"""
import os
import signal
import subprocess
import sys

import pytest

from samples_support import default_signals, media_sample, pipeline_sample, sample_py, stream_sample

PYTHON_SAMPLES = [sample_py, media_sample, stream_sample, pipeline_sample]


# Ctrl-C while a Python sample, started as a user starts it, imports its
# modules: a finder that the interpreter's site module puts first on the
# meta path (a sitecustomize on PYTHONPATH, itself importing only what the
# interpreter's start-up loaded) sends the process SIGINT when the import
# system is asked for the module NYS_CTRL_C_AT, or for whatever module comes
# first after the samples' shared module ("after sample_module": the first
# import of that module that can be stopped). The sample ends by the signal,
# with nothing on stderr.
CTRL_C_AT_IMPORT = """
import os
import sys


class CtrlC:
    def __init__(self, target):
        self.target, self.next = target, False

    def find_spec(self, name, path=None, target=None):
        if self.target and (name == self.target or self.next):
            self.target = None
            os.kill(os.getpid(), 2)  # SIGINT
        self.next = self.target == "after sample_module" and name == "sample_module"


sys.meta_path.insert(0, CtrlC(os.environ.get("NYS_CTRL_C_AT")))
"""


@pytest.mark.parametrize("module", ["after sample_module", "numpy", "_nystream_pybind11"])
@pytest.mark.parametrize("sample", PYTHON_SAMPLES, ids=[s.__name__ for s in PYTHON_SAMPLES])
def test_ctrl_c_while_a_python_sample_imports_its_modules(sample, module, tmp_path):
    command, _, _, env = sample(tmp_path)
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(CTRL_C_AT_IMPORT)
    env = dict(env, PYTHONPATH=os.pathsep.join([str(site), env["PYTHONPATH"]]), NYS_CTRL_C_AT=module)
    run = subprocess.run(command, capture_output=True, text=True, timeout=60, env=env,
                         preexec_fn=default_signals)
    assert (run.returncode, run.stderr) == (-signal.SIGINT, "")


@pytest.mark.parametrize("sample", PYTHON_SAMPLES, ids=[s.__name__ for s in PYTHON_SAMPLES])
def test_importing_a_python_sample_leaves_the_signal_handlers_as_they_were(sample, tmp_path):
    command, _, _, env = sample(tmp_path)
    code = f"""
import signal, sys
sys.path.insert(0, {os.path.dirname(command[1])!r})
handlers = lambda: [signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGPIPE)]
print(handlers())
import {sample.__name__}
print(handlers())
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env,
                         preexec_fn=default_signals)
    assert run.returncode == 0, run.stderr
    before, after = run.stdout.splitlines()
    assert after == before
