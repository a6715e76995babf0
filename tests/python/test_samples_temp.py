"""The folder of temporary files of the pipeline samples (nys_pipeline and
pipeline_sample.py, see samples_support.py) without TMPDIR: the samples
make their video in the folder of TMP, TEMP or TEMPDIR, each in its own
order (C++'s temp_directory_path, Python's tempfile), and every folder is
empty again once the sample ended."""
import os
import signal
import subprocess

import pytest

from nymedia_support import media  # noqa: F401 (the fixture)
from samples_support import (ended, frozen_when, gated_pipe, nys_pipeline, pipeline_sample, prepared, read_to_the_end,
                             video_there)


def with_temp_folders(env, tmp_path, variables):
    """`env` without TMPDIR, TMP, TEMP and TEMPDIR but for `variables`
    ("NAME": a new folder of its own; "NAME=": empty)."""
    for name in ("TMPDIR", "TMP", "TEMP", "TEMPDIR"):
        env.pop(name, None)
    for name in variables.split():
        if name.endswith("="):
            env[name[:-1]] = ""
        else:
            env[name] = str(tmp_path / f"folder of {name}")
            os.mkdir(env[name])


# TMPDIR unset (or empty): the C++ sample takes TMP, TEMP, then TEMPDIR, in
# the order of C++'s temp_directory_path; the Python sample TEMP, then TMP,
# in the order of Python's tempfile. Each case: the sample, the variables
# set, and the one whose folder the video appears in; every folder is empty
# again once the sample ended.
TEMP_FOLDERS = [
    (nys_pipeline, "TMP", "TMP"),
    (nys_pipeline, "TEMP", "TEMP"),
    (nys_pipeline, "TEMPDIR", "TEMPDIR"),
    (nys_pipeline, "TEMP TMP", "TMP"),
    (nys_pipeline, "TEMPDIR TEMP", "TEMP"),
    (nys_pipeline, "TMPDIR= TMP", "TMP"),
    (pipeline_sample, "TMP", "TMP"),
    (pipeline_sample, "TEMP TMP", "TEMP"),
    (pipeline_sample, "TMPDIR= TMP", "TMP"),
]


@pytest.mark.parametrize("sample, variables, taken", TEMP_FOLDERS,
                         ids=[f"{s.__name__}-{v}" for s, v, _ in TEMP_FOLDERS])
def test_without_tmpdir_the_video_goes_to_the_next_folder_of_temporary_files(sample, variables, taken, tmp_path,
                                                                            media):  # noqa: F811 (the fixture)
    command, _, env = prepared(sample, tmp_path, lambda d: [], with_model=True)
    with_temp_folders(env, tmp_path, variables)
    stderr = open(tmp_path / "stderr", "w+")
    # Its stdout a full pipe: its first line waits until the pipe is read,
    # and the video is made by then (it is kept to the end), however
    # slowly this test gets on.
    read, write, _ = gated_pipe(0)
    try:
        process = subprocess.Popen(command, stdout=write, stderr=stderr, env=env)
    finally:
        os.close(write)
    process.stdout = open(read, "rb")
    output = []
    try:
        frozen_when(process, lambda: video_there(env[taken]))
        os.kill(process.pid, signal.SIGCONT)
        read_to_the_end(process.stdout, output)
    finally:
        errors = ended(process, stderr)
    assert process.returncode == 0, errors
    folders = [env[name] for name in variables.split() if not name.endswith("=")]
    assert [os.listdir(folder) for folder in folders] == [[] for _ in folders]
