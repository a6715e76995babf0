"""Signals and the pipeline samples (nys_pipeline and pipeline_sample.py, see
samples_support.py): SIGINT and SIGTERM, once the video is made and once
frames were decoded, end the sample by that signal once it released what it
made (its video too), with no traceback. Ctrl-C while the Python sample
imports its modules ends it at once, with nothing on stderr; imported, the
Python sample leaves the signal handlers alone."""
import os
import signal
import subprocess
import sys

import pytest

from nymedia_support import media  # noqa: F401 (the fixture)
from samples_support import default_signals, ended, frozen_when, nys_pipeline, pipeline_sample, prepared, video_there


def video_made(tmpdir, output):
    """The video is there, and no frame was counted yet."""
    return video_there(tmpdir) and "frames decoded" not in "".join(output)


def frames_decoded(tmpdir, output):
    """Frames were counted on stdout, and the video is still there."""
    return "frames decoded" in "".join(output) and video_there(tmpdir)


# A signal while the sample runs with no arguments, frozen in one of two
# phases: the sample ends by that signal (status -signal from Popen, 130 or
# 143 in a shell) with no traceback, and its video is gone from TMPDIR.
@pytest.mark.parametrize("phase", [video_made, frames_decoded])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("sample", [nys_pipeline, pipeline_sample])
def test_a_signal_ends_a_pipeline_sample_after_it_released_what_it_made(sample, signum, phase, tmp_path,
                                                                       media):  # noqa: F811 (the fixture)
    command, _, env = prepared(sample, tmp_path, lambda d: [], with_model=True)
    stderr = open(tmp_path / "stderr", "w+")  # a file: a full pipe would stop the sample
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, env=env, preexec_fn=default_signals)
    output = []
    try:
        frozen_when(process, lambda: phase(env["TMPDIR"], output), output)
        os.kill(process.pid, signum)
        os.kill(process.pid, signal.SIGCONT)
    finally:
        errors = ended(process, stderr, output)
    assert process.returncode == -signum, "".join(output) + errors
    assert os.listdir(env["TMPDIR"]) == []
    assert "Traceback" not in errors, errors


# Ctrl-C while pipeline_sample.py imports its modules: a finder put before
# the interpreter's own sends the process SIGINT when the sample's import
# statement asks for `module`. The sample ends by the signal, with nothing
# on stderr.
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
def test_ctrl_c_while_the_python_sample_imports_its_modules(module, tmp_path):
    command, _, _, env = pipeline_sample(tmp_path)
    code = CTRL_C_AT_IMPORT.format(module=module, sample=command[1])
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env,
                         preexec_fn=default_signals)
    assert (run.returncode, run.stderr) == (-signal.SIGINT, "")


def test_importing_the_python_sample_leaves_the_signal_handlers_as_they_were(tmp_path):
    command, _, _, env = pipeline_sample(tmp_path)
    code = f"""
import signal, sys
sys.path.insert(0, {os.path.dirname(command[1])!r})
handlers = lambda: [signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGPIPE)]
print(handlers())
import pipeline_sample
print(handlers())
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env,
                         preexec_fn=default_signals)
    assert run.returncode == 0, run.stderr
    before, after = run.stdout.splitlines()
    assert after == before
