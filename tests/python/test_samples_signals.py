"""Signals and the Python samples before they run: Ctrl-C while a sample
imports its modules ends it at once, with nothing on stderr, from the first
line of their shared module on, also where it is reached by another path
(`./sample.py`, a link to its folder, a link to it in another folder; also
under -S, which loads less at start-up); imported by another program, a sample leaves the signal handlers alone. (Signals while
the samples run: test_samples_endings.py.)"""
import os
import signal
import subprocess
import sys

import numpy
import pytest

from samples_support import (OTHER_PATHS, launched, media_sample, pipeline_sample, reached, sample_py,
                             stream_sample)
from wait_support import RUN_S

PYTHON_SAMPLES = [sample_py, media_sample, stream_sample, pipeline_sample]


# Ctrl-C while a Python sample, started as a user starts it, imports its
# modules: a finder that the interpreter's site module puts first on the
# meta path (a sitecustomize on PYTHONPATH, itself importing only modules
# that the interpreter's start-up loaded, even under -S) sends the process
# SIGINT when the import system is asked for the module NYS_CTRL_C_AT, or
# for whatever module comes first after the samples' shared module ("after
# sample_module": the first import of that module that can be stopped). The
# sample ends by the signal, with nothing on stderr.
CTRL_C_AT_IMPORT = """
import posix
import sys


class CtrlC:
    def __init__(self, target):
        self.target, self.next = target, False

    def find_spec(self, name, path=None, target=None):
        if self.target and (name == self.target or self.next):
            self.target = None
            posix.kill(posix.getpid(), 2)  # SIGINT
        self.next = self.target == "after sample_module" and name == "sample_module"


sys.meta_path.insert(0, CtrlC(posix.environ.get(b"NYS_CTRL_C_AT", b"").decode() or None))
"""
# Under -S the site module does not run, nor a sitecustomize: a -c program
# puts the finder first and runs the sample as the interpreter runs a script
# (__file__ the path it was given, sys.path[0] the script's real folder),
# with nothing loaded but what the interpreter's start-up under -S loads (os
# and os.path not among them).
UNDER_S_MAIN = CTRL_C_AT_IMPORT + """
main = sys.modules["__main__"]
sys.argv, sys.path[0], main.__file__ = [{path!r}], {folder!r}, {path!r}
with open({path!r}) as script:
    code = compile(script.read(), {path!r}, "exec")
exec(code, main.__dict__)
"""
UNDER_S = "a link to it, python3 -S"


@pytest.mark.parametrize("how", ["by its folder's path"] + OTHER_PATHS + [UNDER_S])
@pytest.mark.parametrize("module", ["after sample_module", "numpy", "_nystream_pybind11"])
@pytest.mark.parametrize("sample", PYTHON_SAMPLES, ids=[s.__name__ for s in PYTHON_SAMPLES])
def test_ctrl_c_while_a_python_sample_imports_its_modules(sample, module, how, tmp_path):
    command, _, _, env = sample(tmp_path)
    cwd = None
    if how in OTHER_PATHS:
        command, cwd = reached(command, how, tmp_path)
    if how == UNDER_S:  # (numpy from PYTHONPATH)
        python, script = command
        (link,), _ = reached([script], "a link to it in another folder", tmp_path)
        code = UNDER_S_MAIN.format(path=link, folder=os.path.realpath(os.path.dirname(script)))
        command = [python, "-S", "-c", code]
        env["PYTHONPATH"] = os.pathsep.join([env["PYTHONPATH"], os.path.dirname(os.path.dirname(numpy.__file__))])
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(CTRL_C_AT_IMPORT)
    env = dict(env, PYTHONPATH=os.pathsep.join([str(site), env["PYTHONPATH"]]), NYS_CTRL_C_AT=module)
    run = subprocess.run(**launched(command, env), capture_output=True, text=True, timeout=RUN_S, cwd=cwd)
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
    run = subprocess.run(**launched([sys.executable, "-c", code], env), capture_output=True, text=True,
                         timeout=RUN_S)
    assert run.returncode == 0, run.stderr
    before, after = run.stdout.splitlines()
    assert after == before
