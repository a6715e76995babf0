"""The video the samples make for themselves on the media library's
encoder: a failed destroy of its encoder channel is not passed over
(samples/python/sample_video.py), and a pipeline sample (nys_pipeline and
pipeline_sample.py, see samples_support.py) at a file-size limit of 0 ends
with status 1 and a line naming the video (the Python sample: no folder of
temporary files) rather than run what was written. Where the video fits,
under a limit or on a tmpfs of its own (where this machine can mount one),
the samples run as ever."""
import os
import re
import subprocess

import pytest

from nymedia_support import media  # noqa: F401 (the fixture)
from samples_support import launched, make_h264, nys_pipeline, on_a_tmpfs, pipeline_sample, prepared
from wait_support import RUN_S


def test_the_video_of_a_sample_checks_that_its_encoder_channel_is_destroyed(tmp_path,
                                                                          media):  # noqa: F811 (the fixture)
    media.fail("nymediaDestroyEncoderChannel", 402004)
    with pytest.raises(SystemExit, match=r": destroyEncoderChannel failed: 402004 \(wrong state\)$"):
        make_h264(str(tmp_path / "short.264"), pictures=2)


# The video in a folder of temporary files, under a file-size limit as a
# shell sets it (SIGXFSZ at its default) or on a tmpfs. Each case: its id,
# the file-size limit or the size of a tmpfs, and the line each sample ends
# with (a pattern; {video}: the video's path, {tmpdir}: TMPDIR, as Python
# writes it in a list); None: the video fits, the sample ends with status 0
# and its last line. Python's tempfile takes a folder only once it wrote a
# few bytes there: at the limit 0 none. (A limit or a tmpfs of one page, for
# every sample: test_samples_endings.py.)
TOO_LARGE = r"{name}: writing {video} failed: File too large"
NO_FOLDER = (r"{name}: cannot make a folder of temporary files: "
             r"No usable temporary directory found in \[{tmpdir}, .*\]")
VIDEO_CASES = [
    ("file-size limit 0", ("limit", 0), {"nys_pipeline": TOO_LARGE, "pipeline_sample": NO_FOLDER}),
    ("file-size limit 64 MiB", ("limit", 64 << 20), {"nys_pipeline": None, "pipeline_sample": None}),
    ("tmpfs with room", ("tmpfs", "64m"), {"nys_pipeline": None, "pipeline_sample": None}),
]
VIDEO = r"nys_pipeline\.\w{6}\.264"  # the C++ sample's, in TMPDIR


@pytest.mark.parametrize("case", VIDEO_CASES, ids=[c[0] for c in VIDEO_CASES])
@pytest.mark.parametrize("sample", [nys_pipeline, pipeline_sample])
def test_a_pipeline_sample_whose_video_cannot_be_written_says_so(sample, case, tmp_path,
                                                                media):  # noqa: F811 (the fixture)
    _, (kind, size), lines = case
    command, fields, env = prepared(sample, tmp_path, lambda d: [], with_model=True)
    name, tmpdir, left = fields["name"], env["TMPDIR"], tmp_path / "left"
    if kind == "tmpfs":
        command, env = on_a_tmpfs(command, size, env, left)
        started = {"args": command, "env": env}
    else:
        started = launched(command, env, file_size=size)
    run = subprocess.run(**started, capture_output=True, text=True, timeout=RUN_S)
    if lines[name] is None:
        assert (run.returncode, run.stderr) == (0, ""), run.stdout + run.stderr
        assert run.stdout.splitlines()[-1].startswith(f"{name}: 90 frames, 90 reports matched, ")
    else:
        line = lines[name].format(name=name, video=re.escape(tmpdir) + "/" + VIDEO,
                                  tmpdir=re.escape(repr(tmpdir)))
        assert run.returncode == 1 and re.fullmatch(line + "\n", run.stderr), run.stdout + run.stderr
    assert "Traceback" not in run.stderr
    assert (left.read_text() if kind == "tmpfs" else "") == "" and os.listdir(tmpdir) == []
