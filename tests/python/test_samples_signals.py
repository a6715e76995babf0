"""Signals and the Python samples before they run: Ctrl-C while a sample
imports its modules ends it at once, with nothing on stderr; imported by
another program, a sample leaves the signal handlers alone. (Signals while
the samples run: test_samples_endings.py.)"""
import os
import signal
import subprocess
import sys

import pytest

from samples_support import default_signals, media_sample, pipeline_sample, sample_py, stream_sample

PYTHON_SAMPLES = [sample_py, media_sample, stream_sample, pipeline_sample]


# Ctrl-C while a Python sample imports its modules: a finder put before the
# interpreter's own sends the process SIGINT when an import statement asks
# for `module` (tempfile: the samples' shared module's; numpy: the sample's
# own). The sample ends by the signal, with nothing on stderr.
CTRL_C_AT_IMPORT = """
import os, pkgutil, runpy, signal, sys

class CtrlC:
    def find_spec(self, name, path=None, target=None):
        if name == {module!r}:
            os.kill(os.getpid(), signal.SIGINT)

assert {module!r} not in sys.modules
sys.meta_path.insert(0, CtrlC())
sys.argv, sys.path[0] = [{sample!r}], os.path.dirname({sample!r})
runpy.run_path({sample!r}, run_name="__main__")
"""


@pytest.mark.parametrize("module", ["tempfile", "numpy"])
@pytest.mark.parametrize("sample", PYTHON_SAMPLES, ids=[s.__name__ for s in PYTHON_SAMPLES])
def test_ctrl_c_while_a_python_sample_imports_its_modules(sample, module, tmp_path):
    command, _, _, env = sample(tmp_path)
    code = CTRL_C_AT_IMPORT.format(module=module, sample=command[1])
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env,
                         preexec_fn=default_signals)
    assert (run.returncode, run.stderr) == (-signal.SIGINT, "")


@pytest.mark.parametrize("sample", PYTHON_SAMPLES, ids=[s.__name__ for s in PYTHON_SAMPLES])
def test_importing_a_python_sample_leaves_the_signal_handlers_as_they_were(sample, tmp_path):
    command, _, _, env = sample(tmp_path)
    code = f"""
import signal, sys
sys.path.insert(0, {os.path.dirname(command[1])!r})
handlers = lambda: [signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGPIPE)]
print(handlers())
import {sample.__name__}
print(handlers())
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env,
                         preexec_fn=default_signals)
    assert run.returncode == 0, run.stderr
    before, after = run.stdout.splitlines()
    assert after == before
