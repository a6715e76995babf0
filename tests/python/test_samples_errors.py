"""The pipeline samples (nys_pipeline and pipeline_sample.py, see
samples_support.py) say what went wrong: a file with no H.264 picture, an
empty file, a folder, a file it may not read, one whose read fails, a
picture size that changes midway and no model beside the sample each end the
sample with status 1 and a line saying so, with no traceback, and the video
a sample makes for itself is removed (the model folders of every sample, and
videos through pipes and FIFOs: test_samples_endings.py). A folder of
temporary files that is not there (TMPDIR, or TMP with TMPDIR unset) is named
by the C++ sample; the Python sample takes the next folder of Python's
tempfile."""
import os
import subprocess

import pytest

from nymedia_support import fixture, media  # noqa: F401 (the fixture)
from samples_support import AS_THE_MODE_SAYS, ANNEX_B, MODEL, last_line, nys_pipeline, pipeline_sample, prepared, video
from wait_support import RUN_S


def text_file(folder):
    path = folder / "notes.264"
    path.write_text("not a video\n")
    return str(path)


def empty_file(folder):
    path = folder / "empty.264"
    path.write_bytes(b"")
    return str(path)


def a_folder(folder):
    path = folder / "videos"
    path.mkdir()
    return str(path)


def unreadable_file(folder):
    if os.geteuid() == 0 and not AS_THE_MODE_SAYS:
        pytest.skip("root reads any file, and setpriv (util-linux) is not there to run the sample without that")
    path = folder / "locked.264"
    path.write_text("not a video\n")
    path.chmod(0)
    return str(path)


# Each case: its id, its arguments (made in a fresh folder; None: the video
# is the first), the exit status, and the start of the line the run ends
# with (on stdout for status 0, else on stderr), where {name} is the
# sample's name, {video} the first argument and {model} the model folder
# used: the one given, or the default beside the sample, which is not there.
CASES = [
    ("ten pictures", lambda d: [video(d, "ten.264", (176, 144, 10)), MODEL], 0,
     "{name}: 10 frames, 10 reports matched, 2 filler inputs, "),
    ("empty file", lambda d: [empty_file(d), MODEL], 1,
     "{name}: no H.264 picture decoded from {video} (empty file); " + ANNEX_B),
    ("text file", lambda d: [text_file(d), MODEL], 1, "{name}: no H.264 picture decoded from {video}; " + ANNEX_B),
    ("HEVC file", lambda d: [str(fixture("hevc_176x144.265")), MODEL], 1,
     "{name}: no H.264 picture decoded from {video}; " + ANNEX_B),
    ("folder", lambda d: [a_folder(d), MODEL], 1, "{name}: no file {video}"),
    ("file it may not read", lambda d: [unreadable_file(d), MODEL], 1, "{name}: cannot read {video}"),
    ("a read that fails", lambda d: ["/proc/self/mem", MODEL], 1,  # (its first page is not mapped: EIO)
     "{name}: reading {video} failed: Input/output error"),
    ("size grows", lambda d: [video(d, "grows.264", (176, 144, 10), (352, 288, 10)), MODEL], 1,
     "{name}: frame 11 is 352x288 (pitch 352), the first was 176x144 (pitch 176): "
     "the fused op was set for the first frame"),
    ("size shrinks", lambda d: [video(d, "shrinks.264", (352, 288, 10), (176, 144, 10)), MODEL], 1,
     "{name}: frame 11 is 176x144 (pitch 176), the first was 352x288 (pitch 352): "
     "the fused op was set for the first frame"),
    ("no video, no model beside the sample", lambda d: [], 1,
     "{name}: cannot read {model}/model.so: No such file or directory"),
]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("sample", [nys_pipeline, pipeline_sample])
def test_a_pipeline_sample_says_what_went_wrong(sample, case, tmp_path, media):  # noqa: F811 (the fixture)
    _, arguments, status, line = case
    command, fields, env = prepared(sample, tmp_path, arguments)
    run = subprocess.run(AS_THE_MODE_SAYS + command, capture_output=True, text=True, timeout=RUN_S, env=env)
    expected = line.format(**fields)
    assert (run.returncode, last_line(run, status)[:len(expected)]) == (status, expected), run.stdout + run.stderr
    assert os.listdir(env["TMPDIR"]) == []
    if status != 0:
        assert "Traceback" not in run.stderr and "failed: 401002" not in run.stderr


# TMPDIR, or TMP with TMPDIR unset, naming a folder that is not there: the
# C++ sample names it and the variable in a line of its own (it takes the
# first of TMPDIR, TMP, TEMP and TEMPDIR set, as C++'s temp_directory_path
# does); the Python sample takes the next folder Python's tempfile tries,
# TEMP (here the test's folder of temporary files).
NOT_THERE = [
    (nys_pipeline, "TMPDIR", 1, "{name}: cannot make a file in {folder} (TMPDIR): No such file or directory"),
    (nys_pipeline, "TMP", 1, "{name}: cannot make a file in {folder} (TMP): No such file or directory"),
    (pipeline_sample, "TMPDIR", 0, "{name}: 90 frames, 90 reports matched, 2 filler inputs, "),
    (pipeline_sample, "TMP", 0, "{name}: 90 frames, 90 reports matched, 2 filler inputs, "),
]


@pytest.mark.parametrize("sample, variable, status, line", NOT_THERE,
                         ids=[f"{s.__name__}-{v}" for s, v, _, _ in NOT_THERE])
def test_a_folder_of_temporary_files_that_is_not_there(sample, variable, status, line, tmp_path,
                                                      media):  # noqa: F811 (the fixture)
    command, fields, env = prepared(sample, tmp_path, lambda d: [], with_model=True)
    env["TEMP"] = env.pop("TMPDIR")
    env.pop("TMP", None)
    env[variable] = str(tmp_path / "nowhere")
    run = subprocess.run(command, capture_output=True, text=True, timeout=RUN_S, env=env)
    expected = line.format(folder=env[variable], **fields)
    assert (run.returncode, last_line(run, status)[:len(expected)]) == (status, expected), run.stdout + run.stderr
    assert os.listdir(env["TEMP"]) == [] and not os.path.exists(env[variable])
    assert "Traceback" not in run.stderr
