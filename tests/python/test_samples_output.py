"""Output that goes nowhere and the pipeline samples (nys_pipeline and
pipeline_sample.py, see samples_support.py): a pipe whose reader went away
(`| head -1`, or gone before the sample started) ends the sample by SIGPIPE,
quietly; with SIGPIPE ignored, or a full disk (/dev/full), with status 1 and
a line saying why. Either way the sample stops at the line it cannot write
and releases what it made, its video too."""
import os
import signal
import subprocess

import pytest

from nymedia_support import media  # noqa: F401 (the fixture)
from samples_support import default_signals, ended, frozen_when, nys_pipeline, pipeline_sample, prepared, ten_pictures


# stdout going nowhere. Each case: its id, its arguments, its stdout ("head
# -1": a pipe whose reader reads the first line, then goes away; "closed": a
# pipe whose reader went away before the sample started; else a file), and
# SIGPIPE ignored as the sample starts or not; then how each sample ends:
# its status (-13: by SIGPIPE, 141 in a shell) and its stderr. Python's
# interpreter ignores SIGPIPE itself, whatever it was given.
BY_SIGPIPE = (-signal.SIGPIPE, "")
BROKEN_PIPE = (1, "{name}: writing to stdout failed: Broken pipe\n")
NO_SPACE = (1, "{name}: writing to stdout failed: No space left on device\n")
OUTPUT_CASES = [
    ("head -1", lambda d: [], "head -1", False, {"nys_pipeline": BY_SIGPIPE, "pipeline_sample": BY_SIGPIPE}),
    ("reader gone before the first line", lambda d: [], "closed", False,
     {"nys_pipeline": BY_SIGPIPE, "pipeline_sample": BY_SIGPIPE}),
    ("reader gone before the last line", ten_pictures, "closed", False,
     {"nys_pipeline": BY_SIGPIPE, "pipeline_sample": BY_SIGPIPE}),
    ("reader gone, SIGPIPE ignored", lambda d: [], "closed", True,
     {"nys_pipeline": BROKEN_PIPE, "pipeline_sample": BY_SIGPIPE}),
    ("disk full", lambda d: [], "/dev/full", False, {"nys_pipeline": NO_SPACE, "pipeline_sample": NO_SPACE}),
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
        else:
            out = os.open(stdout, os.O_WRONLY)
        process = subprocess.Popen(command, stdout=out, stderr=stderr, env=env, preexec_fn=start)
        os.close(out)
        errors = ended(process, stderr)
    assert (process.returncode, errors) == (status, message.format(**fields))
    assert os.listdir(env["TMPDIR"]) == []
