"""Shared pieces of the samples' tests (test_samples_*.py): the pipeline
samples as a user runs them, nys_pipeline (samples/nys_pipeline.cpp, built
into this build's tests/python) and pipeline_sample.py, each with a folder of
temporary files of its own; videos made on the media library's encoder; and
the means to freeze a running sample at a phase (to signal it there, or to
close its output) and to collect how it ended."""
import glob
import os
import shutil
import signal
import sys
import time
from pathlib import Path

import pytest

from conftest import BUILD_DIR, ROOT, python_env

SAMPLES = ROOT / "samples" / "python"
sys.path.insert(0, str(SAMPLES))
from sample_video import make_h264  # noqa: E402 (after the samples' folder is on the path)

MODEL = str(ROOT / "samples" / "model")
NYS_PIPELINE = BUILD_DIR / "tests" / "python" / "nys_pipeline"
ANNEX_B = "the sample reads an H.264 Annex-B elementary stream"


def video(folder, name, *parts):
    """An H.264 file of the parts (width, height, pictures), each encoded on
    the media library's encoder, one after the other."""
    path = folder / name
    with open(path, "wb") as out:
        for n, (width, height, pictures) in enumerate(parts):
            out.write(Path(make_h264(str(folder / f"part{n}.264"), width, height, pictures)).read_bytes())
    return str(path)


def nys_pipeline(tmp_path, with_model=False):
    """The C++ sample: its command, its name and its default model folder,
    the sample model when `with_model` (a copy of the program beside a copy
    of the model), else a folder that is not there. Its leaks are checked in
    a sanitizer build."""
    env = python_env()
    env.pop("LD_PRELOAD", None)  # the interpreter's; the program links its sanitizers itself
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] = "detect_leaks=1:halt_on_error=1"
    program = NYS_PIPELINE
    if with_model:
        (tmp_path / "bin").mkdir()
        program = Path(shutil.copy2(NYS_PIPELINE, tmp_path / "bin"))
        shutil.copytree(MODEL, program.parent / "model")
        env["LD_LIBRARY_PATH"] = str(BUILD_DIR / "lib")  # the build's, which its run path finds from the build only
    return [str(program)], "nys_pipeline", str(program.parent / "model"), env


def pipeline_sample(tmp_path, with_model=False):
    """The Python sample, copied with a copy of the sample model beside it
    when `with_model`, else without."""
    copy = tmp_path / "python"
    shutil.copytree(SAMPLES, copy, ignore=shutil.ignore_patterns("__pycache__"))
    if with_model:
        shutil.copytree(MODEL, tmp_path / "model")
    command = [sys.executable, str(copy / "pipeline_sample.py")]
    return command, "pipeline_sample", os.path.join(str(copy), "..", "model"), python_env()


def prepared(sample, tmp_path, arguments, with_model=False):
    """The sample's command line with the arguments made by `arguments` in a
    fresh folder, the fields of its expected line ({name}, {video}, {model})
    and its environment, with a folder of temporary files of its own
    (TMPDIR), which is empty again once the sample ended."""
    command, name, default_model, env = sample(tmp_path, with_model)
    files = tmp_path / "files"
    files.mkdir()
    args = arguments(files)
    env["TMPDIR"] = str(tmp_path / "tmp")
    os.mkdir(env["TMPDIR"])
    fields = {"name": name, "video": args[0] if args else "", "model": args[1] if len(args) > 1 else default_model}
    return command + args, fields, env


def last_line(run, status):
    """The line the run ended with: on stdout for status 0, else on stderr."""
    return (run.stdout if status == 0 else run.stderr).rstrip("\n").rsplit("\n", 1)[-1]


def frozen_when(process, reached, output):
    """Freezes `process` (SIGSTOP) at the first look at which `reached()`
    holds while it is frozen, and returns with it frozen; between looks it
    runs on. What it wrote to stdout is read into the list `output` at each
    look. Fails if it ends before."""
    os.set_blocking(process.stdout.fileno(), False)
    while True:
        os.kill(process.pid, signal.SIGSTOP)
        with open(f"/proc/{process.pid}/stat") as stat:  # its state, after the name in parentheses
            state = stat.read().rsplit(")", 1)[1].split()[0]
        if state == "Z":
            pytest.fail(f"the sample ended before the phase: {process.wait()}, {''.join(output)}")
        if state != "T":
            continue  # not stopped yet
        try:
            output.append(os.read(process.stdout.fileno(), 1 << 16).decode())
        except BlockingIOError:
            pass  # nothing new
        if reached():
            return
        os.kill(process.pid, signal.SIGCONT)
        time.sleep(0.002)


def ended(process, stderr, output=None):
    """Waits for the sample to end (kills it if it does not) and returns
    what it wrote to the file `stderr`, which it closes; the rest of its
    stdout goes to the list `output` where one is given."""
    try:
        process.wait(timeout=60)
    finally:
        process.kill()
        if process.stdout is not None:
            if output is not None:
                os.set_blocking(process.stdout.fileno(), True)
                output.append(process.stdout.read().decode())
            process.stdout.close()
        process.wait()
        stderr.seek(0)
        errors = stderr.read()
        stderr.close()
    return errors


def video_there(tmpdir):
    """The video the sample makes is in TMPDIR (being made, or made)."""
    return bool(glob.glob(os.path.join(tmpdir, "**", "*.264"), recursive=True))


def default_signals():
    """In the sample's process before it runs: SIGINT and SIGTERM as a
    shell's foreground job has them (not ignored, as in a background job)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


def ten_pictures(folder):
    return [video(folder, "ten.264", (176, 144, 10)), MODEL]
