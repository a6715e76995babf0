"""The video the samples make for themselves on the media library's
encoder: a failed destroy of its encoder channel is not passed over
(samples/python/sample_video.py), and a pipeline sample (nys_pipeline and
pipeline_sample.py, see samples_support.py) whose video cannot be written
in full, past a file-size limit or on a full disk (a tmpfs of its own,
where this machine can mount one), ends with status 1 and a line naming the
video and why, its video and folder removed, rather than run the part
written (or blame the file); at a limit of 0 the Python sample finds no
folder of temporary files and says so. Where the video fits, under a limit
or on a tmpfs, the samples run as ever."""
import os
import re
import resource
import shutil
import signal
import subprocess

import pytest

from nymedia_support import media  # noqa: F401 (the fixture)
from samples_support import make_h264, nys_pipeline, pipeline_sample, prepared


def test_the_video_of_a_sample_checks_that_its_encoder_channel_is_destroyed(tmp_path,
                                                                          media):  # noqa: F811 (the fixture)
    media.fail("nymediaDestroyEncoderChannel", 402004)
    with pytest.raises(AssertionError):
        make_h264(str(tmp_path / "short.264"), pictures=2)


# The sample's folder of temporary files (TMPDIR) on a tmpfs of the given
# size, mounted in a mount namespace of its own (with a user namespace where
# the test does not run as root); what is left in the folder once the sample
# ended is written to the file named by LEFT. The sample's status is the
# script's; 99: the tmpfs could not be mounted.
ON_A_TMPFS = """
mount -t tmpfs -o size="$SIZE" tmpfs "$TMPDIR" || exit 99
"$@"
status=$?
ls -A "$TMPDIR" > "$LEFT"
exit $status
"""


def on_a_tmpfs(command, size, env, left):
    """`command` run with its TMPDIR on a tmpfs of `size`, or a skip where
    this machine cannot make one (no mount namespace, no user namespace)."""
    if shutil.which("unshare") is None:
        pytest.skip("no unshare (util-linux) here to give the sample a tmpfs of its own")
    unshare = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-Urm"]
    probe = subprocess.run(unshare + ["sh", "-c", ON_A_TMPFS, "sh", "true"], capture_output=True, text=True,
                           timeout=60, env=dict(env, SIZE=size, LEFT=os.devnull))
    if probe.returncode != 0:
        pytest.skip(f"no tmpfs of its own for the sample here ({' '.join(unshare)}: {probe.stderr.strip()})")
    return unshare + ["sh", "-c", ON_A_TMPFS, "sh"] + command, dict(env, SIZE=size, LEFT=str(left))


def file_size_limit(limit):
    """In the sample's process: files it writes end at `limit` bytes, a
    write past it failing with EFBIG ("File too large") rather than SIGXFSZ
    ending the process."""
    def start():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return start


# The video in a folder of temporary files where it does not fit. Each case:
# its id, the file-size limit or the size of a tmpfs, and the line each
# sample ends with (a pattern; {video}: the video's path, {tmpdir}: TMPDIR,
# as Python writes it in a list); None: the video fits, the sample ends with
# status 0 and its last line. The video is some 5 KB: 4096 bytes (a limit,
# or a tmpfs of one page) cut it after its first 60 pictures or so, where
# the C++ sample could decode what was written; the Python sample writes
# 3.4 MB of raw pictures first, which are cut there. Python's tempfile takes
# a folder only once it wrote a few bytes there: at the limit 0 none.
TOO_LARGE = r"{name}: writing the video to {video} failed: File too large"
NO_SPACE = r"{name}: writing the video to {video} failed: No space left on device"
NO_FOLDER = (r"{name}: cannot make a folder of temporary files: "
             r"No usable temporary directory found in \[{tmpdir}, .*\]")
VIDEO_CASES = [
    ("file-size limit 0", ("limit", 0), {"nys_pipeline": TOO_LARGE, "pipeline_sample": NO_FOLDER}),
    ("file-size limit 4096", ("limit", 4096), {"nys_pipeline": TOO_LARGE, "pipeline_sample": TOO_LARGE}),
    ("file-size limit 64 MiB", ("limit", 64 << 20), {"nys_pipeline": None, "pipeline_sample": None}),
    ("full tmpfs", ("tmpfs", "4k"), {"nys_pipeline": NO_SPACE, "pipeline_sample": NO_SPACE}),
    ("tmpfs with room", ("tmpfs", "64m"), {"nys_pipeline": None, "pipeline_sample": None}),
]
# The video's path in TMPDIR: the C++ sample's file, the Python sample's in
# a folder of its own.
VIDEO_PATHS = {"nys_pipeline": r"nys_pipeline\.\w{6}\.264", "pipeline_sample": r"tmp\w+/generated\.264"}


@pytest.mark.parametrize("case", VIDEO_CASES, ids=[c[0] for c in VIDEO_CASES])
@pytest.mark.parametrize("sample", [nys_pipeline, pipeline_sample])
def test_a_pipeline_sample_whose_video_cannot_be_written_says_so(sample, case, tmp_path,
                                                                media):  # noqa: F811 (the fixture)
    _, (kind, size), lines = case
    command, fields, env = prepared(sample, tmp_path, lambda d: [], with_model=True)
    name, tmpdir, left = fields["name"], env["TMPDIR"], tmp_path / "left"
    if kind == "tmpfs":
        command, env = on_a_tmpfs(command, size, env, left)
        start = None
    else:
        start = file_size_limit(size)
    run = subprocess.run(command, capture_output=True, text=True, timeout=200, env=env, preexec_fn=start)
    if lines[name] is None:
        assert (run.returncode, run.stderr) == (0, ""), run.stdout + run.stderr
        assert run.stdout.splitlines()[-1].startswith(f"{name}: 90 frames, 90 reports matched, ")
    else:
        line = lines[name].format(name=name, video=re.escape(tmpdir) + "/" + VIDEO_PATHS[name],
                                  tmpdir=re.escape(repr(tmpdir)))
        assert run.returncode == 1 and re.fullmatch(line + "\n", run.stderr), run.stdout + run.stderr
    assert "Traceback" not in run.stderr
    assert (left.read_text() if kind == "tmpfs" else "") == "" and os.listdir(tmpdir) == []
