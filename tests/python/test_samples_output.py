"""Output that goes nowhere and the pipeline samples (nys_pipeline and
pipeline_sample.py, see samples_support.py) given a video: a pipe whose
reader went away before the sample's last line ends it by SIGPIPE, quietly;
no stdout at all (`>&-`), with status 1 and a line saying why. Either way
the sample releases what it made. (Every sample, every way its output goes
nowhere: test_samples_endings.py.)"""
import os
import signal
import subprocess

import pytest

from nymedia_support import media  # noqa: F401 (the fixture)
from samples_support import ended, launched, nys_pipeline, pipeline_sample, prepared, ten_pictures

# Each case: its id and its stdout ("closed": a pipe whose reader went away
# before the sample started; "not open": no file descriptor 1 as the sample
# starts, as with `>&-` in a shell); then how each sample ends: its status
# (-13: by SIGPIPE, 141 in a shell) and its stderr.
OUTPUT_CASES = [
    ("reader gone before the last line", "closed", (-signal.SIGPIPE, "")),
    ("stdout not open, a video given", "not open", (1, "{name}: writing to stdout failed: Bad file descriptor\n")),
]


@pytest.mark.parametrize("case", OUTPUT_CASES, ids=[c[0] for c in OUTPUT_CASES])
@pytest.mark.parametrize("sample", [nys_pipeline, pipeline_sample])
def test_a_pipeline_sample_given_a_video_whose_output_goes_nowhere(sample, case, tmp_path,
                                                                   media):  # noqa: F811 (the fixture)
    _, stdout, (status, message) = case
    command, fields, env = prepared(sample, tmp_path, ten_pictures, with_model=True)

    if stdout == "closed":
        read, out = os.pipe()
        os.close(read)
    else:
        out = os.open(os.devnull, os.O_WRONLY)  # closed in the sample's process before it starts
    stderr = open(tmp_path / "stderr", "w+")
    process = subprocess.Popen(**launched(command, env, close=[1] if stdout == "not open" else []), stdout=out,
                               stderr=stderr)
    os.close(out)
    errors = ended(process, stderr)
    assert (process.returncode, errors) == (status, message.format(**fields))
    assert os.listdir(env["TMPDIR"]) == []
