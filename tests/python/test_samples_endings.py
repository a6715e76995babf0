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
BY = {signal.SIGPIPE: (-signal.SIGPIPE, ""), signal.SIGINT: (-signal.SIGINT, ""),
      signal.SIGTERM: (-signal.SIGTERM, "")}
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


def device_failure():
    code = 101003
    return (1, "{name}: setDevice failed: " + str(code) + re.escape(f" ({nys.nybase.getErrDesc(code)})") + "\n")


# Each case: its id, how the sample is run (a kind and its detail), and the
# outcome of each sample: (status, stderr pattern), or the reason it does
# not apply.
CASES = [
    ("-h", ("arguments", lambda name, d, v: ["-h"]), every(USAGE)),
    ("--help", ("arguments", lambda name, d, v: ["--help"]), every(USAGE)),
    ("an argument too many", ("arguments", lambda name, d, v: ["x"] * (MOST_ARGUMENTS[name] + 1)), every(USAGE)),
    ("no model folder", ("arguments", lambda name, d, v: model_arguments(name, str(d / "nowhere"), v)),
     every((1, "{name}: cannot read {folder}/model.so: No such file or directory\n"),
           sample=NO_MODEL, media_sample=NO_MODEL)),
    ("a model file it may not read",
     ("arguments", lambda name, d, v: model_arguments(name, model_copy(d, unreadable), v)),
     every((1, "{name}: cannot read {folder}/model.json: Permission denied\n"), sample=NO_MODEL,
           media_sample=NO_MODEL)),
    ("a model the kit refuses",
     ("arguments", lambda name, d, v: model_arguments(name, model_copy(d, lambda c: (c / "model.json").write_text("{")),
                                                     v)),
     every((1, LOGGED + r"{name}: loading the model in {folder} failed: (create model error, ret: )?301007\.? "
               r"\(the graph runtime could not create the model\)\n"), sample=NO_MODEL, media_sample=NO_MODEL)),
    ("a call of the kit that fails", ("failing", "nybaseSetDevice"),
     every(device_failure(), nys_sample=CPP, nys_pipeline=CPP)),
    ("read to the end", ("stdout", "pipe"), every((0, ""))),
    ("head -1", ("stdout", "head -1"), every(BY[signal.SIGPIPE])),
    ("reader gone before it started", ("stdout", "closed"), every(BY[signal.SIGPIPE])),
    ("reader gone, SIGPIPE ignored", ("stdout", "closed, SIGPIPE ignored"),
     every(BY[signal.SIGPIPE], nys_sample=(1, "nys_sample: writing to stdout failed: Broken pipe\n"),
           nys_pipeline=(1, "nys_pipeline: writing to stdout failed: Broken pipe\n"))),
    ("> /dev/full", ("stdout", "/dev/full"), every((1, "{name}: writing to stdout failed: No space left on device\n"))),
    (">&-", ("stdout", "not open"), every((1, "{name}: writing to stdout failed: Bad file descriptor\n"))),
    ("TMPDIR on a tmpfs of one page", ("tmpfs", "4k"), written_by_each(NO_SPACE)),
    ("ulimit -f 4", ("limit", 4096), written_by_each(TOO_LARGE)),
    ("SIGINT after the first line", ("signal", (signal.SIGINT, "first line")), every(BY[signal.SIGINT])),
    ("SIGTERM after the first line", ("signal", (signal.SIGTERM, "first line")), every(BY[signal.SIGTERM])),
    ("SIGINT while it holds temporary files", ("signal", (signal.SIGINT, "temporary files")),
     every(BY[signal.SIGINT], nys_sample=NO_TEMPORARY_FILES, stream_sample=NO_TEMPORARY_FILES)),
    ("SIGTERM while it holds temporary files", ("signal", (signal.SIGTERM, "temporary files")),
     every(BY[signal.SIGTERM], nys_sample=NO_TEMPORARY_FILES, stream_sample=NO_TEMPORARY_FILES)),
    ("SIGTERM while it waits to write a line", ("signal", (signal.SIGTERM, "waiting to write")),
     every(BY[signal.SIGTERM])),
]

# A Python sample run with the nth call of a function of the kit failing:
# the test control armed in its interpreter before the sample runs as
# __main__.
FAILING = """
import runpy, sys
import _nysim
_nysim.failCall({function!r}, 1, 101003)
sys.argv, sys.path[0] = [{sample!r}], __import__("os").path.dirname({sample!r})
runpy.run_path({sample!r}, run_name="__main__")
"""


FIRST_LINES = {}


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
    _, (kind, detail), outcomes = case
    name = sample.__name__
    outcome = outcomes[name]
    if isinstance(outcome, str):
        pytest.skip(f"does not apply to {name}: {outcome}")
    command, _, _, env = sample(tmp_path, with_model=True)
    tmpdir = env["TMPDIR"] = str(tmp_path / "tmp")
    os.mkdir(tmpdir)
    fields = {"name": name, "tmpdir": re.escape(tmpdir), "folder": ""}
    stderr = open(tmp_path / "stderr", "w+")
    output = []
    start = default_signals
    if kind == "arguments":
        files = tmp_path / "files"
        files.mkdir()
        arguments = detail(name, files, videos)
        fields["folder"] = re.escape(arguments[-1]) if arguments else ""
        process = subprocess.Popen(AS_THE_MODE_SAYS + command + arguments, stdout=subprocess.PIPE, stderr=stderr,
                                   env=env, preexec_fn=start)
    elif kind == "failing":
        code = FAILING.format(function=detail, sample=command[1])
        process = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=stderr,
                                   env=env, preexec_fn=start)
    elif kind == "stdout" and detail in ("pipe", "head -1"):
        if detail == "head -1":
            process, read = waiting_to_write(command, env, first_of(sample, tmp_path), stderr)
            os.close(read)  # the reader goes away
        else:
            process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, env=env, preexec_fn=start)
    elif kind == "stdout":
        def start():
            default_signals()
            if detail.endswith("SIGPIPE ignored"):
                signal.signal(signal.SIGPIPE, signal.SIG_IGN)
            if detail == "not open":
                os.close(1)
        if detail.startswith("closed"):
            read, out = os.pipe()
            os.close(read)
        elif detail == "not open":
            out = os.open(os.devnull, os.O_WRONLY)  # closed in the sample's process before it starts
        else:
            if not os.path.exists(detail):
                pytest.skip(f"no {detail} here")
            out = os.open(detail, os.O_WRONLY)
        process = subprocess.Popen(command, stdout=out, stderr=stderr, env=env, preexec_fn=start)
        os.close(out)
    elif kind == "tmpfs":
        left = tmp_path / "left"
        command, env = on_a_tmpfs(command, detail, env, left)
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, env=env, preexec_fn=start)
    elif kind == "limit":
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, env=env,
                                   preexec_fn=file_size_limit(detail))
    else:  # a signal at a phase
        signum, phase = detail
        if phase == "waiting to write":
            process, read = waiting_to_write(command, env, first_of(sample, tmp_path), stderr)
            os.kill(process.pid, signum)
            errors = ended(process, stderr)
            os.close(read)
            stderr = None
        else:
            process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, env=env, preexec_fn=start)
            reached = {"first line": lambda: "\n" in "".join(output),
                       "temporary files": lambda: bool(files_in(tmpdir))}[phase]
            try:
                frozen_when(process, reached, output)
                os.kill(process.pid, signum)
                os.kill(process.pid, signal.SIGCONT)
            except BaseException:
                ended(process, stderr)
                raise
    if stderr is not None:
        errors = ended(process, stderr, output)
    status, pattern = outcome
    line = pattern.format(**fields)
    assert process.returncode == status and re.fullmatch(line, errors), (
        f"status {process.returncode}, stderr:\n{errors}\nstdout:\n{''.join(output)}")
    if kind == "stdout" and detail == "pipe":
        assert re.fullmatch(LAST_LINES[name], "".join(output).splitlines()[-1])
    if kind == "tmpfs":
        assert left.read_text() == ""
    assert files_in(tmpdir) == [] and os.listdir(tmpdir) == []


def first_of(sample, tmp_path):
    """The first line of the sample, from a run read to the end (once per
    sample)."""
    name = sample.__name__
    if name not in FIRST_LINES:
        folder = tmp_path / "first"
        folder.mkdir()
        command, _, _, env = sample(folder, with_model=True)
        run = subprocess.run(command, capture_output=True, timeout=200, env=env)
        assert run.returncode == 0, run.stderr
        FIRST_LINES[name] = run.stdout.splitlines(keepends=True)[0]
    return FIRST_LINES[name]
