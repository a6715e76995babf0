"""Every way a user ends a sample, as one table over the six samples
(nys_sample, nys_pipeline, sample.py, media_sample.py, stream_sample.py,
pipeline_sample.py; see samples_support.py), each run with a folder of
temporary files of its own (TMPDIR) that must be empty again once it ended:

- asked for help or given an argument it does not take: its usage line and
  status 2;
- a model folder that is not there, a model file it may not read, a model
  the kit refuses, a call of the kit that fails: status 1 and one line
  naming it and why (what the status code means), no traceback;
- its output read to the end: its last line, status 0; into a pipe whose
  reader went away (`| head -1`, or before it started): ended by SIGPIPE,
  quietly (with SIGPIPE ignored, the C++ samples say "Broken pipe" with
  status 1); to /dev/full or with no stdout (`>&-`): status 1 and a line;
- TMPDIR on a tmpfs of one page, or a file-size limit as a shell sets it
  (`ulimit -f 4`, SIGXFSZ at its default): the samples that write there end
  with status 1 and a line naming the file and why, the others run through;
- SIGINT or SIGTERM after its first line, while it holds temporary files, or
  while it waits to write a line into a full pipe: ended by that signal,
  nothing on stderr, once it released what it made.

A case that does not apply to a sample (no model to give sample.py, no way
to make a C++ program's call fail from outside, no temporary files of
nys_sample) names why in its row."""
import os
import re
import shutil
import signal
import subprocess
import sys

import pytest

from nymedia_support import media  # noqa: F401 (the fixture)
from samples_support import (AS_THE_MODE_SAYS, MODEL, default_signals, ended, file_size_limit, files_in,
                             frozen_when, media_sample, nys_pipeline, nys_sample, on_a_tmpfs, pipeline_sample,
                             sample_py, stream_sample, video, waiting_to_write)
import _nystream_pybind11 as nys

SAMPLES = [nys_sample, nys_pipeline, sample_py, media_sample, stream_sample, pipeline_sample]
# A sample's id in the cases' names, one that no other's holds: ctest runs
# each sample's cases as a test of its own (`-k <id>`), and gives the ids it
# runs in NYS_ENDINGS_SAMPLES, which must be all of them.
IDS = [("cpp_" if sample in (nys_sample, nys_pipeline) else "py_") + sample.__name__ for sample in SAMPLES]
if "NYS_ENDINGS_SAMPLES" in os.environ and sorted(os.environ["NYS_ENDINGS_SAMPLES"].split(",")) != sorted(IDS):
    raise RuntimeError(f"ctest runs the cases of {os.environ['NYS_ENDINGS_SAMPLES']}, the table has {IDS}: "
                       "tests/python/CMakeLists.txt names every sample")
# The last line each sample writes when it runs through (a pattern).
LAST_LINES = {
    "nys_sample": r"nyrtSynchronizeStream returned 0 after 16 report callback\(s\)",
    "nys_pipeline": r"nys_pipeline: 90 frames, 90 reports matched, 2 filler inputs, \d+ frames per second",
    "sample": r"sample passed",
    "media_sample": r"media sample passed",
    "stream_sample": r"stream sample passed",
    "pipeline_sample": r"pipeline_sample: 90 frames, 90 reports matched, 2 filler inputs, \d+ frames per second",
}
MOST_ARGUMENTS = {"nys_sample": 1, "nys_pipeline": 2, "sample": 0, "media_sample": 0, "stream_sample": 1,
                  "pipeline_sample": 2}
NO_MODEL = "it takes no model"
CPP = "a C++ sample's calls cannot be made to fail from outside it"
NO_TEMPORARY_FILES = "it writes no temporary files"


class Run:
    """One run of a sample as a case starts it: its command and environment
    (the sample model beside it), its TMPDIR, its stderr (a file: a full
    pipe would stop it), what it wrote on stdout, and the steps to take
    once it ended."""

    def __init__(self, sample, tmp_path, videos):
        self.sample, self.name, self.tmp_path, self.videos = sample, sample.__name__, tmp_path, videos
        self.command, _, _, self.env = sample(tmp_path, with_model=True)
        self.tmpdir = self.env["TMPDIR"] = str(tmp_path / "tmp")
        os.mkdir(self.tmpdir)
        self.stderr = open(tmp_path / "stderr", "w+")
        self.output, self.afterwards, self.folder = [], [], ""

    def start(self, command=None, stdout=subprocess.PIPE, preexec_fn=default_signals, env=None):
        return subprocess.Popen(command or self.command, stdout=stdout, stderr=self.stderr, env=env or self.env,
                                preexec_fn=preexec_fn)


# How a case runs the sample: each function starts it, does what the case
# does to it while it runs, and returns the process.

def with_arguments(run, make):
    """With the arguments make(name, a fresh folder, the video)."""
    files = run.tmp_path / "files"
    files.mkdir()
    arguments = make(run.name, files, run.videos)
    run.folder = arguments[-1] if arguments else ""
    return run.start(AS_THE_MODE_SAYS + run.command + arguments)


# A Python sample run with the first call of a function of the kit failing:
# the test control armed in its interpreter before the sample runs as
# __main__.
FAILING = """
import os, runpy, sys
import _nysim
_nysim.failCall({function!r}, 1, {code})
sys.argv, sys.path[0] = [{sample!r}], os.path.dirname({sample!r})
runpy.run_path({sample!r}, run_name="__main__")
"""


def failing(run, function_and_code):
    function, code = function_and_code
    return run.start([sys.executable, "-c", FAILING.format(function=function, code=code, sample=run.command[1])])


def to_stdout(run, where):
    """Its stdout read to the end ("pipe"), a pipe whose reader went away
    before it started ("closed", also with SIGPIPE ignored), a file, or no
    file descriptor 1 at all ("not open", as `>&-` in a shell)."""
    if where == "pipe":
        return run.start()

    def start():
        default_signals()
        if where.endswith("SIGPIPE ignored"):
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        if where == "not open":
            os.close(1)

    if where.startswith("closed"):
        read, out = os.pipe()
        os.close(read)
    elif where == "not open":
        out = os.open(os.devnull, os.O_WRONLY)  # closed in the sample's process before it starts
    elif os.path.exists(where):
        out = os.open(where, os.O_WRONLY)
    else:
        pytest.skip(f"no {where} here")
    try:
        return run.start(stdout=out, preexec_fn=start)
    finally:
        os.close(out)


def on_a_full_pipe(run, then):
    """Its stdout a pipe filled but for its first line: once it waits to
    write its second line, the reader goes away (`| head -1`) or it gets the
    signal `then`."""
    process, read = waiting_to_write(run.command, run.env, first_line(run), run.stderr)
    if then == "reader gone":
        os.close(read)
    else:
        os.kill(process.pid, then)
        run.afterwards.append(lambda: os.close(read))
    return process


FIRST_LINES = {}


def first_line(run):
    """The sample's first line, from a run read to the end (once a sample)."""
    if run.name not in FIRST_LINES:
        folder = run.tmp_path / "first"
        folder.mkdir()
        command, _, _, env = run.sample(folder, with_model=True)
        reference = subprocess.run(command, capture_output=True, timeout=200, env=env)
        assert reference.returncode == 0, reference.stderr
        FIRST_LINES[run.name] = reference.stdout.splitlines(keepends=True)[0]
    return FIRST_LINES[run.name]


def on_a_tmpfs_of(run, size):
    """TMPDIR on a tmpfs of `size`; nothing of the sample may be left there."""
    left = run.tmp_path / "left"
    command, env = on_a_tmpfs(run.command, size, run.env, left)
    run.afterwards.append(lambda: left.read_text() == "" or pytest.fail(f"left on the tmpfs: {left.read_text()}"))
    return run.start(command, env=env)


def under_a_file_size_limit(run, limit):
    return run.start(preexec_fn=file_size_limit(limit))


def signalled(run, signum_and_phase):
    """The signal sent while the sample is frozen at the phase: after its
    first line, or while TMPDIR holds a file of it."""
    signum, phase = signum_and_phase
    reached = {"first line": lambda: "\n" in "".join(run.output),
               "temporary files": lambda: bool(files_in(run.tmpdir))}[phase]
    process = run.start()
    try:
        frozen_when(process, reached, run.output)
        os.kill(process.pid, signum)
        os.kill(process.pid, signal.SIGCONT)
    except BaseException:
        ended(process, run.stderr)
        raise
    return process


def model_arguments(name, folder, videos):
    """The sample's arguments that give it the model folder `folder` (a
    pipeline sample's video first)."""
    return {"nys_sample": [folder], "stream_sample": [folder], "nys_pipeline": [videos, folder],
            "pipeline_sample": [videos, folder]}[name]


def model_copy(folder, change):
    """A copy of the sample model in `folder`, changed by change(copy)."""
    copy = folder / "model"
    shutil.copytree(MODEL, copy)
    change(copy)
    return str(copy)


def unreadable(copy):
    if os.geteuid() == 0 and not AS_THE_MODE_SAYS:
        pytest.skip("root reads any file, and setpriv (util-linux) is not there to run the sample without that")
    (copy / "model.json").chmod(0)


# The outcome of a case: its status and the pattern of the whole of stderr
# ({name}: the sample's; {tmpdir}: its TMPDIR; {folder}: the model folder
# given), where LOGGED lets the kit's log records come first.
LOGGED = r"(?s:.*\n)?"
USAGE = (2, r"usage: {name}(\.py)? .*\n")
BY = {signum: (-signum, "") for signum in (signal.SIGPIPE, signal.SIGINT, signal.SIGTERM)}
TOO_LARGE, NO_SPACE = "File too large", "No space left on device"


def written_by_each(reason):
    """A file it cannot write in TMPDIR, for `reason`: the line of each
    sample (those that write none there run through)."""
    return {
        "nys_sample": (0, ""), "stream_sample": (0, ""),
        "nys_pipeline": (1, r"nys_pipeline: writing {tmpdir}/nys_pipeline\.\w{{6}}\.264 failed: " + reason + "\n"),
        "pipeline_sample": (1, r"pipeline_sample: writing {tmpdir}/tmp\w+/generated\.264\.nv12 failed: "
                               + reason + "\n"),
        "media_sample": (1, r"media_sample: writing {tmpdir}/tmp\w+/pictures\.264\.nv12 failed: " + reason + "\n"),
        "sample": (1, r"sample: failed to write {tmpdir}/tmp\w+/image\.raw: " + reason + "\n"),
    }


def every(outcome, **but):
    """The same outcome for every sample, but for those named."""
    return {sample.__name__: but.get(sample.__name__, outcome) for sample in SAMPLES}


def failed_set_device(code):
    """The line of a sample whose setDevice failed with `code`, a code of
    the base runtime's own."""
    return (1, "{name}: setDevice failed: " + str(code) + re.escape(f" ({nys.nybase.getErrDesc(code)})") + "\n")


# Each case: its id, how the sample is run (one of the functions above and
# what it is given), and the outcome of each sample: (status, stderr pattern), or the reason it does
# not apply.
CASES = [
    ("-h", (with_arguments, lambda name, d, v: ["-h"]), every(USAGE)),
    ("--help", (with_arguments, lambda name, d, v: ["--help"]), every(USAGE)),
    ("an argument too many", (with_arguments, lambda name, d, v: ["x"] * (MOST_ARGUMENTS[name] + 1)), every(USAGE)),
    ("no model folder", (with_arguments, lambda name, d, v: model_arguments(name, str(d / "nowhere"), v)),
     every((1, "{name}: cannot read {folder}/model.so: No such file or directory\n"),
           sample=NO_MODEL, media_sample=NO_MODEL)),
    ("a model file it may not read",
     (with_arguments, lambda name, d, v: model_arguments(name, model_copy(d, unreadable), v)),
     every((1, "{name}: cannot read {folder}/model.json: Permission denied\n"), sample=NO_MODEL,
           media_sample=NO_MODEL)),
    ("a model the kit refuses",
     (with_arguments, lambda name, d, v: model_arguments(name, model_copy(d, lambda c: (c / "model.json").write_text("{")),
                                                     v)),
     every((1, LOGGED + r"{name}: loading the model in {folder} failed: (create model error, ret: )?301007\.? "
               r"\(the graph runtime could not create the model\)\n"), sample=NO_MODEL, media_sample=NO_MODEL)),
    ("a call of the kit that fails", (failing, ("nybaseSetDevice", 101003)),
     every(failed_set_device(101003), nys_sample=CPP, nys_pipeline=CPP)),
    ("read to the end", (to_stdout, "pipe"), every((0, ""))),
    ("head -1", (on_a_full_pipe, "reader gone"), every(BY[signal.SIGPIPE])),
    ("reader gone before it started", (to_stdout, "closed"), every(BY[signal.SIGPIPE])),
    ("reader gone, SIGPIPE ignored", (to_stdout, "closed, SIGPIPE ignored"),
     every(BY[signal.SIGPIPE], nys_sample=(1, "nys_sample: writing to stdout failed: Broken pipe\n"),
           nys_pipeline=(1, "nys_pipeline: writing to stdout failed: Broken pipe\n"))),
    ("> /dev/full", (to_stdout, "/dev/full"), every((1, "{name}: writing to stdout failed: No space left on device\n"))),
    (">&-", (to_stdout, "not open"), every((1, "{name}: writing to stdout failed: Bad file descriptor\n"))),
    ("TMPDIR on a tmpfs of one page", (on_a_tmpfs_of, "4k"), written_by_each(NO_SPACE)),
    ("ulimit -f 4", (under_a_file_size_limit, 4096), written_by_each(TOO_LARGE)),
    ("SIGINT after the first line", (signalled, (signal.SIGINT, "first line")), every(BY[signal.SIGINT])),
    ("SIGTERM after the first line", (signalled, (signal.SIGTERM, "first line")), every(BY[signal.SIGTERM])),
    ("SIGINT while it holds temporary files", (signalled, (signal.SIGINT, "temporary files")),
     every(BY[signal.SIGINT], nys_sample=NO_TEMPORARY_FILES, stream_sample=NO_TEMPORARY_FILES)),
    ("SIGTERM while it holds temporary files", (signalled, (signal.SIGTERM, "temporary files")),
     every(BY[signal.SIGTERM], nys_sample=NO_TEMPORARY_FILES, stream_sample=NO_TEMPORARY_FILES)),
    ("SIGTERM while it waits to write a line", (on_a_full_pipe, signal.SIGTERM),
     every(BY[signal.SIGTERM])),
]

VIDEOS = {}


@pytest.fixture
def videos(tmp_path_factory, media):  # noqa: F811 (the fixture)
    """A video of ten pictures for the pipeline samples, made once."""
    if not VIDEOS:
        VIDEOS["ten"] = video(tmp_path_factory.mktemp("videos"), "ten.264", (176, 144, 10))
    return VIDEOS["ten"]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("sample", SAMPLES, ids=IDS)
def test_every_way_a_sample_ends(sample, case, tmp_path, videos):
    _, (how, detail), outcomes = case
    outcome = outcomes[sample.__name__]
    if isinstance(outcome, str):
        pytest.skip(f"does not apply to {sample.__name__}: {outcome}")
    run = Run(sample, tmp_path, videos)
    process = how(run, detail)
    errors = ended(process, run.stderr, run.output)
    for step in run.afterwards:
        step()
    status, pattern = outcome
    line = pattern.format(name=run.name, tmpdir=re.escape(run.tmpdir), folder=re.escape(run.folder))
    assert process.returncode == status and re.fullmatch(line, errors), (
        f"status {process.returncode}, stderr:\n{errors}\nstdout:\n{''.join(run.output)}")
    if detail == "pipe":
        assert re.fullmatch(LAST_LINES[run.name], "".join(run.output).splitlines()[-1])
    assert files_in(run.tmpdir) == [] and os.listdir(run.tmpdir) == []
