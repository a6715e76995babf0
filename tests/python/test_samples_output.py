"""Output that goes nowhere and the samples. The pipeline samples
(nys_pipeline and pipeline_sample.py, see samples_support.py): a pipe whose
reader went away (`| head -1`, or gone before the sample started) ends the
sample by SIGPIPE, quietly; with SIGPIPE ignored, a full disk (/dev/full)
or no stdout at all (`>&-`), with status 1 and a line saying why. Either way
the sample stops at the line it cannot write and releases what it made, its
video too. The other Python samples (sample.py, media_sample.py,
stream_sample.py): into a pipe read to the end they run to their last line;
a reader that took the first line and went away ends them by SIGPIPE,
quietly, their folders of temporary files removed; no stdout, with status 1
and a line."""
import fcntl
import os
import signal
import struct
import subprocess
import sys
import termios
import time

import pytest

from conftest import python_env
from nymedia_support import media  # noqa: F401 (the fixture)
from samples_support import (SAMPLES, default_signals, ended, frozen_when, nys_pipeline, pipeline_sample, prepared,
                             ten_pictures)


# stdout going nowhere. Each case: its id, its arguments, its stdout ("head
# -1": a pipe whose reader reads the first line, then goes away; "closed": a
# pipe whose reader went away before the sample started; "not open": no file
# descriptor 1 as the sample starts, as with `>&-` in a shell; else a file),
# and SIGPIPE ignored as the sample starts or not; then how each sample
# ends: its status (-13: by SIGPIPE, 141 in a shell) and its stderr. Python's
# interpreter ignores SIGPIPE itself, whatever it was given.
BY_SIGPIPE = (-signal.SIGPIPE, "")
BROKEN_PIPE = (1, "{name}: writing to stdout failed: Broken pipe\n")
NO_SPACE = (1, "{name}: writing to stdout failed: No space left on device\n")
NOT_OPEN = (1, "{name}: writing to stdout failed: Bad file descriptor\n")
OUTPUT_CASES = [
    ("head -1", lambda d: [], "head -1", False, {"nys_pipeline": BY_SIGPIPE, "pipeline_sample": BY_SIGPIPE}),
    ("reader gone before the first line", lambda d: [], "closed", False,
     {"nys_pipeline": BY_SIGPIPE, "pipeline_sample": BY_SIGPIPE}),
    ("reader gone before the last line", ten_pictures, "closed", False,
     {"nys_pipeline": BY_SIGPIPE, "pipeline_sample": BY_SIGPIPE}),
    ("reader gone, SIGPIPE ignored", lambda d: [], "closed", True,
     {"nys_pipeline": BROKEN_PIPE, "pipeline_sample": BY_SIGPIPE}),
    ("disk full", lambda d: [], "/dev/full", False, {"nys_pipeline": NO_SPACE, "pipeline_sample": NO_SPACE}),
    ("stdout not open", lambda d: [], "not open", False, {"nys_pipeline": NOT_OPEN, "pipeline_sample": NOT_OPEN}),
    ("stdout not open, a video given", ten_pictures, "not open", False,
     {"nys_pipeline": NOT_OPEN, "pipeline_sample": NOT_OPEN}),
]


# The sample stops at the line it cannot write and releases what it made
# (its video too) before it ends; a sanitizer build checks the C++ sample's
# leaks where it ends by a status.
@pytest.mark.parametrize("case", OUTPUT_CASES, ids=[c[0] for c in OUTPUT_CASES])
@pytest.mark.parametrize("sample", [nys_pipeline, pipeline_sample])
def test_a_pipeline_sample_whose_output_goes_nowhere_releases_what_it_made(sample, case, tmp_path,
                                                                          media):  # noqa: F811 (the fixture)
    _, arguments, stdout, sigpipe_ignored, ends = case
    if stdout.startswith("/") and not os.path.exists(stdout):
        pytest.skip(f"no {stdout} here")
    command, fields, env = prepared(sample, tmp_path, arguments, with_model=True)
    status, message = ends[sample.__name__]

    def start():
        default_signals()
        if sigpipe_ignored:
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        if stdout == "not open":
            os.close(1)

    stderr = open(tmp_path / "stderr", "w+")
    if stdout == "head -1":
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, env=env, preexec_fn=start)
        output = []
        try:
            frozen_when(process, lambda: "\n" in "".join(output), output)
            process.stdout.close()
            assert " filler inputs, " not in "".join(output), "the sample wrote its last line before it was frozen"
            os.kill(process.pid, signal.SIGCONT)
        finally:
            errors = ended(process, stderr)
    else:
        if stdout == "closed":
            read, out = os.pipe()
            os.close(read)
        elif stdout == "not open":
            out = os.open(os.devnull, os.O_WRONLY)  # closed in the sample's process before it starts
        else:
            out = os.open(stdout, os.O_WRONLY)
        process = subprocess.Popen(command, stdout=out, stderr=stderr, env=env, preexec_fn=start)
        os.close(out)
        errors = ended(process, stderr)
    assert (process.returncode, errors) == (status, message.format(**fields))
    assert os.listdir(env["TMPDIR"]) == []


# sample.py, media_sample.py and stream_sample.py, each with a folder of
# temporary files of its own (TMPDIR). Each case: the sample, its last line
# and the folders of temporary files it holds at its second line (the
# media sample's, with its video). Into a pipe read to the end, the sample
# ends with status 0 and its last line. Into a pipe whose reader took the
# first line and went away (`| head -1`), it ends by SIGPIPE, quietly, at
# its second line, once it released what it made: the test writes all of
# the pipe but the first line's room, so that the sample waits to write its
# second line until the reader went away. With no stdout (`>&-`) it ends
# with status 1 and a line saying so.
PYTHON_SAMPLES = [
    ("sample.py", "sample passed", 0),
    ("media_sample.py", "media sample passed", 1),
    ("stream_sample.py", "stream sample passed", 0),
]


def waits_to_write(process):
    """The main thread of `process` waits in a write into a full pipe (the
    kernel's function for that wait: anon_pipe_write or pipe_write, pipe_wait
    before 5.6)."""
    with open(f"/proc/{process.pid}/wchan") as wchan:
        where = wchan.read()
    return "pipe_write" in where or "pipe_wait" in where


def bytes_in(pipe):
    return struct.unpack("i", fcntl.ioctl(pipe, termios.FIONREAD, b"\0" * 4))[0]


@pytest.mark.parametrize("stdout", ["read to the end", "head -1", "not open"])
@pytest.mark.parametrize("script, last, folders", PYTHON_SAMPLES, ids=[c[0] for c in PYTHON_SAMPLES])
def test_a_python_sample_whose_output_goes_nowhere_releases_what_it_made(script, last, folders, stdout, tmp_path):
    env = python_env({"TMPDIR": str(tmp_path / "tmp")})
    os.mkdir(env["TMPDIR"])
    command = [sys.executable, str(SAMPLES / script)]
    run = subprocess.run(command, capture_output=True, timeout=120, env=env,
                         preexec_fn=(lambda: os.close(1)) if stdout == "not open" else None)
    assert os.listdir(env["TMPDIR"]) == []
    if stdout == "not open":
        assert (run.returncode, run.stderr.decode()) == (1, f"{script[:-3]}: writing to stdout failed: Bad file "
                                                            "descriptor\n")
        return
    assert (run.returncode, run.stderr.decode(), run.stdout.decode().splitlines()[-1]) == (0, "", last)
    if stdout == "read to the end":
        return

    first = run.stdout.splitlines(keepends=True)[0]  # the same in every run
    read, write = os.pipe()
    fcntl.fcntl(write, fcntl.F_SETPIPE_SZ, 4096)
    room = fcntl.fcntl(write, fcntl.F_GETPIPE_SZ)
    os.write(write, b"." * (room - len(first)))
    stderr = open(tmp_path / "stderr", "w+")
    process = subprocess.Popen(command, stdout=write, stderr=stderr, env=env)
    os.close(write)
    try:
        deadline = time.monotonic() + 60
        while not waits_to_write(process):
            if process.poll() is not None:
                pytest.fail(f"the sample ended before its second line: {process.returncode}")
            if time.monotonic() > deadline:
                pytest.fail("the sample never waited to write its second line (or /proc/<pid>/wchan hides it)")
            time.sleep(0.002)
        assert bytes_in(read) == room, "the sample's first line is not all that it wrote"
        held = os.listdir(env["TMPDIR"])
        os.close(read)  # the reader goes away
        read = None
    finally:
        if read is not None:
            os.close(read)
        errors = ended(process, stderr)
    assert (process.returncode, errors) == (-signal.SIGPIPE, "")
    assert len(held) == folders and os.listdir(env["TMPDIR"]) == []
