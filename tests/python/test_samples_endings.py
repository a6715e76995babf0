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
- SIGINT, SIGTERM or SIGHUP after its first line, while it holds temporary
  files, or while it waits to write a line into a full pipe, and its
  terminal hung up: ended by that signal, nothing on stderr, once it
  released what it made; so too SIGINT inside a call of the kit that makes
  something and succeeds (what it made released all the same), and SIGTERM
  inside a call of the loop that makes a video (it stops at the next
  picture);
- SIGHUP under nohup, SIGINT in a background job (ignored as it started),
  Ctrl-Z then fg: it runs through;
- SIGQUIT: ended by it at once, as without a handler (a core dump, what it
  made left as it was);
- a Python sample run by a Python without numpy: status 1 and one line
  naming the interpreter and what to do (Debian's own /usr/bin/python3:
  install its package python3-numpy, or run without -S; another Python, a
  venv's also under -S: run Debian's, without -S); run with -I or -E,
  which leave out PYTHONPATH, where its kit's module is: status 1 and one
  line saying so; run with -P or PYTHONSAFEPATH, which leave out the
  sample's folder, also reached by another path: it runs through, and a
  module of the interpreter's name in that folder does not hide the
  interpreter's;
- reached by another path (`./sample.py` from its folder, a link to its
  folder, a link to it in another folder): it runs through, and started
  without file descriptor 0 (`<&-`) through a link it puts /dev/null, open
  for reading, in its place.
- its video a FIFO whose writer writes at once or comes late (once the
  sample opened it), or /dev/stdin, a pipe: every frame read, its last line,
  status 0, and every byte written (the writer's status 0); with no writer:
  SIGTERM, SIGINT or SIGHUP ends the sample as it waits, as every other wait;
  a model file a FIFO (with a writer or none) or a link to /dev/stdin:
  status 1 and a line saying the kit reads a model only from regular files,
  at once, and the FIFO is not opened (its writer still waits).

A case that does not apply to a sample (no model to give sample.py, no way
to make a C++ program's call fail from outside, no temporary files of
nys_sample) names why in its row."""
import errno
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, python_env
from nymedia_support import media  # noqa: F401 (the fixture)
from samples_support import (AS_THE_MODE_SAYS, MODEL, OTHER_PATHS, bytes_in, ended, files_in, frozen_when,
                             gated_pipe, launched, media_sample, nys_pipeline, nys_sample, on_a_tmpfs,
                             pipeline_sample, reached, read_to_the_end, sample_py, state, stream_sample, until, video,
                             waits_to_write)
from wait_support import PATIENCE_S, RUN_S, eventually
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
# The pipeline samples' last line for the video of ten pictures they are given.
TEN_PICTURES = {name: LAST_LINES[name].replace("90", "10") for name in ("nys_pipeline", "pipeline_sample")}
MOST_ARGUMENTS = {"nys_sample": 1, "nys_pipeline": 2, "sample": 0, "media_sample": 0, "stream_sample": 1,
                  "pipeline_sample": 2}
NO_MODEL = "it takes no model"
CPP = "a C++ sample's calls cannot be made to fail from outside it"
NO_PYTHON = "a C++ sample needs no Python"
NOT_IN_CPP = {"nys_sample": NO_PYTHON, "nys_pipeline": NO_PYTHON}
NO_TEMPORARY_FILES = "it writes no temporary files"
NO_VIDEO = "it makes no video"
TAKES_NO_VIDEO = "it takes no video"


class Run:
    """One run of a sample as a case starts it: its command and environment
    (the sample model beside it), its TMPDIR, its stderr (a file: a full
    pipe would stop it), what it wrote on stdout, and the steps to take
    once it ended."""

    def __init__(self, sample, tmp_path, videos):
        self.sample, self.name, self.tmp_path, self.videos = sample, sample.__name__, tmp_path, videos
        self.command, _, self.model, self.env = sample(tmp_path, with_model=True)
        self.tmpdir = self.env["TMPDIR"] = str(tmp_path / "tmp")
        os.mkdir(self.tmpdir)
        self.stderr = open(tmp_path / "stderr", "w+")
        self.output, self.afterwards, self.folder = [], [], ""
        self.last_line, self.helpers = LAST_LINES[self.name], []  # helpers: processes it started, ended at the end

    def start(self, command=None, stdout=subprocess.PIPE, setup=None, env=None, **popen):
        """The sample started in a process group of its own, as a shell's
        job is (the job control signals stop it: its group is not an
        orphan), set up as samples_support.launched says (`setup`: its
        options)."""
        popen.setdefault("start_new_session", False)
        return subprocess.Popen(**launched(command or self.command, env or self.env, **(setup or {})),
                                stdout=stdout, stderr=self.stderr,
                                process_group=None if popen["start_new_session"] else 0, **popen)


# How a case runs the sample: each function starts it, does what the case
# does to it while it runs, and returns the process.

def with_arguments(run, make):
    """With the arguments make(name, a fresh folder, the video)."""
    files = run.tmp_path / "files"
    files.mkdir()
    arguments = make(run.name, files, run.videos)
    run.folder = arguments[-1] if arguments else ""
    return run.start(AS_THE_MODE_SAYS + run.command + arguments)


# A Python sample run as __main__ by an interpreter's -c program, once the
# program did `before`.
AS_MAIN = """
import os, runpy, sys
{before}
sys.argv, sys.path[0] = [{sample!r}], os.path.dirname({sample!r})
runpy.run_path({sample!r}, run_name="__main__")
"""


def failing(run, function_and_code):
    """With the first call of a function of the kit failing: the test
    control armed in its interpreter before the sample runs."""
    function, code = function_and_code
    before = f"import _nysim\n_nysim.failCall({function!r}, 1, {code})"
    return run.start([sys.executable, "-c", AS_MAIN.format(before=before, sample=run.command[1])])


# In a Python sample's interpreter, the calls of the kit a case signals it
# inside, each wrapped by the -c program before the sample runs; the lines
# noted go to the file NYS_CALL_NOTES names. (A C++ sample gets the same
# from the library signal_in_call.c, preloaded, for the call NYS_SIGNAL_IN
# names.)
NOTES = """
import os, signal
import _nystream_pybind11 as nys

def note(line):
    with open(os.environ["NYS_CALL_NOTES"], "a") as notes:
        notes.write(line + "\\n")
"""
# nybase.initialize sends the process SIGINT once it succeeded, before it
# returns; it and nybase.uninitialize note "made" and "released". (The C++
# samples: nyrtCreateOpStream and nyrtDestroyOpStream.)
SIGINT_IN_A_CALL = NOTES + """
made, released = nys.nybase.initialize, nys.nybase.uninitialize

def initialize():
    status = made()
    if status == 0:
        note("made")
        os.kill(os.getpid(), signal.SIGINT)
    return status

def uninitialize():
    note("released")
    return released()

nys.nybase.initialize, nys.nybase.uninitialize = initialize, uninitialize
"""
# The first nymedia.sendFrameToEncoder that succeeds sends the process
# SIGTERM, as the loop of such calls that makes a video runs; each send notes
# "sent", nymedia.destroyEncoderChannel "released". (The C++ samples: the
# same calls of the C library.)
SIGTERM_IN_ENCODING = NOTES + """
nm = nys.nymedia
send, destroy, signalled = nm.sendFrameToEncoder, nm.destroyEncoderChannel, []

def sendFrameToEncoder(*args):
    status = send(*args)
    note("sent")
    if status == 0 and not signalled:
        signalled.append(True)
        os.kill(os.getpid(), signal.SIGTERM)
    return status

def destroyEncoderChannel(channel):
    note("released")
    return destroy(channel)

nm.sendFrameToEncoder, nm.destroyEncoderChannel = sendFrameToEncoder, destroyEncoderChannel
"""
# A case's calls: the Python samples' -c program, the C++ samples' call
# (NYS_SIGNAL_IN), and the notes once the sample ended.
SIGNALLED_CALLS = {
    "a call that makes something": (SIGINT_IN_A_CALL, "nyrtCreateOpStream", "made\nreleased\n"),
    # one send, inside which the signal came: the loop stops at its next picture
    "the loop that makes its video": (SIGTERM_IN_ENCODING, "nymediaSendFrameToEncoder", "sent\nreleased\n"),
}


def signalled_in_a_call(run, calls):
    """A signal inside a call of the kit that succeeds (SIGNALLED_CALLS):
    what the call made is released all the same, and the sample stops at
    its next step."""
    program, call, noted = SIGNALLED_CALLS[calls]
    notes = run.tmp_path / "notes"
    env = dict(run.env, NYS_CALL_NOTES=str(notes))
    run.afterwards.append(lambda: notes.read_text() == noted or pytest.fail(
        f"the calls noted {notes.read_text()!r}, not {noted!r}"))
    if run.sample in (nys_sample, nys_pipeline):
        preload = [python_env().get("LD_PRELOAD"), str(BUILD_DIR / "tests" / "python" / "libnys_signal_in_call.so")]
        return run.start(env=dict(env, LD_PRELOAD=":".join(filter(None, preload)), NYS_SIGNAL_IN=call))
    return run.start([sys.executable, "-c", AS_MAIN.format(before=program, sample=run.command[1])], env=env)


def to_stdout(run, where):
    """Its stdout read to the end ("pipe"), a pipe whose reader went away
    before it started ("closed", also with SIGPIPE ignored), a file, or no
    file descriptor 1 at all ("not open", as `>&-` in a shell)."""
    if where == "pipe":
        return run.start()
    setup = {"ignore": [signal.SIGPIPE] if where.endswith("SIGPIPE ignored") else [],
             "close": [1] if where == "not open" else []}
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
        return run.start(stdout=out, setup=setup)
    finally:
        os.close(out)


REFERENCE = {}


def reference_lines(run):
    """The lines the sample writes run to the end (once a sample)."""
    if run.name not in REFERENCE:
        folder = run.tmp_path / "reference"
        folder.mkdir()
        command, _, _, env = run.sample(folder, with_model=True)
        reference = subprocess.run(command, capture_output=True, timeout=RUN_S, env=env)
        assert reference.returncode == 0, reference.stderr
        REFERENCE[run.name] = reference.stdout.splitlines(keepends=True)
    return REFERENCE[run.name]


def on_a_tmpfs_of(run, size):
    """TMPDIR on a tmpfs of `size`; nothing of the sample may be left there."""
    left = run.tmp_path / "left"
    command, env = on_a_tmpfs(run.command, size, run.env, left)
    run.afterwards.append(lambda: left.read_text() == "" or pytest.fail(f"left on the tmpfs: {left.read_text()}"))
    return run.start(command, env=env)


def under_a_file_size_limit(run, limit):
    return run.start(setup={"file_size": limit})


# What a case does to the running sample at a phase of its run: a signal
# sent, then the sample let go on; Ctrl-Z, then `fg`; the reader of its
# output gone.

def sent(signum):
    def send(process):
        os.kill(process.pid, signum)
        os.kill(process.pid, signal.SIGCONT)
    send.__name__ = signal.Signals(signum).name
    return send


def ctrl_z_then_fg(process):
    """SIGTSTP (Ctrl-Z) once it runs, then SIGCONT (`fg`) once it stopped."""
    os.kill(process.pid, signal.SIGCONT)
    os.kill(process.pid, signal.SIGTSTP)
    until(lambda: state(process) == "T", process, "the stop of SIGTSTP")
    os.kill(process.pid, signal.SIGCONT)


def reader_gone(process):
    process.stdout.close()


def at(run, phase_and_act, command=None, **start):
    """act(the process) done at the phase of the sample's run (its command,
    or `command`, started with the further arguments `start` of Run.start),
    then its output read to the end. Its stdout is a pipe that holds less
    than all of its output: it cannot end before it is read, so each phase
    is reached whatever the machine's load, and the sample is frozen there:
    - "first line": once it wrote its first line, and before its last;
    - "temporary files": while TMPDIR holds a file of it, before its last
      line (the samples keep their files to the end);
    - "waits to write": not frozen but waiting to write its second line
      into the full pipe."""
    phase, act = phase_and_act
    lines = reference_lines(run)
    # (a few bytes less for counts that vary from run to run)
    room = len(lines[0]) + 4 if phase == "waits to write" else sum(map(len, lines[:-1])) - 8
    read, write, filled = gated_pipe(room)
    try:
        process = run.start(command, stdout=write, **start)
    finally:
        os.close(write)
    process.stdout = open(read, "rb")
    try:
        if phase == "waits to write":
            until(lambda: waits_to_write(process), process, "its wait to write its second line "
                  "(or /proc/<pid>/wchan hides it)")
            assert bytes_in(read) > filled, "the sample waits to write its first line"
        else:
            frozen_when(process, {"first line": lambda: bytes_in(read) > filled,
                                  "temporary files": lambda: bool(files_in(run.tmpdir))}[phase])
        act(process)
        if not process.stdout.closed:
            read_to_the_end(process.stdout, run.output)
    except BaseException:
        ended(process, run.stderr)
        raise
    return process


def under_nohup(run, phase_and_act):
    """As at(), the sample run by nohup (SIGHUP ignored; nohup says nothing
    where no descriptor of it is a terminal)."""
    return at(run, phase_and_act, ["nohup"] + run.command, stdin=subprocess.DEVNULL)


def in_the_background(run, phase_and_act):
    """As at(), the sample started as a shell starts a background job
    without job control: SIGINT and SIGQUIT ignored."""
    return at(run, phase_and_act, setup={"ignore": [signal.SIGINT, signal.SIGQUIT]})


def leaving_what_it_made(run, phase_and_act):
    """As at(), for an act that ends the sample without its clean-up: what
    it left in TMPDIR is removed once it ended."""
    def empty_tmpdir():
        shutil.rmtree(run.tmpdir)
        os.mkdir(run.tmpdir)
    run.afterwards.append(empty_tmpdir)
    return at(run, phase_and_act)


def on_a_terminal(run, phase):
    """As at(), the act a hang-up: its stdin a terminal (a pseudo-terminal),
    the controlling terminal of the session the sample leads, whose other
    side closes at the phase, as a terminal window closed or an ssh
    connection lost. The kernel hangs the terminal up and sends SIGHUP to
    the sample, the terminal's controlling process here (in a real terminal
    the shell is, and passes the signal on to its jobs)."""
    master, terminal = os.openpty()

    def hang_up(process):
        os.close(master)  # SIGHUP, and SIGCONT
        os.kill(process.pid, signal.SIGCONT)

    try:
        return at(run, (phase, hang_up), stdin=terminal, setup={"terminal": True}, start_new_session=True)
    finally:
        os.close(terminal)


def with_python_options(run, given):
    """A Python sample run by its interpreter as `given` says: (its options,
    environment variables, how it is reached: None for its folder's path, or
    one of OTHER_PATHS). -I (isolated), -P and PYTHONSAFEPATH leave the
    script's folder off the module path, -I and -E leave out PYTHONPATH."""
    options, variables, how = given
    command, cwd = run.command[:1] + options + run.command[1:], None
    if how is not None:
        command, cwd = reached(command, how, run.tmp_path)
    return run.start(command, cwd=cwd, env=dict(run.env, **variables))


def beside_a_module_of_the_interpreters(run, options):
    """As with_python_options, a module of the interpreter's own name
    (tempfile, which sample_module imports) in the sample's folder, which
    must not hide the interpreter's where -P leaves the folder off the path
    (the sample's first lines put it back last)."""
    folder = os.path.dirname(run.command[1])
    with open(os.path.join(folder, "tempfile.py"), "w") as module:
        module.write('raise ImportError("the sample\'s folder hid the interpreter\'s tempfile")\n')
    return with_python_options(run, (options, {}, None))


DEBIANS_PYTHON = "/usr/bin/python3"


def by_debians_python(run, options):
    """A Python sample run by Debian's own interpreter with the options (-S:
    without the installed packages, numpy among them), or, given None,
    without the folders of the installed packages, as where the package
    python3-numpy is not installed."""
    if not os.path.exists(DEBIANS_PYTHON):
        pytest.skip(f"no {DEBIANS_PYTHON} here: not Debian's Python")
    if options is not None:
        return run.start([DEBIANS_PYTHON] + options + run.command[1:])
    before = 'sys.path[:] = [p for p in sys.path if not p.endswith(("dist-packages", "site-packages"))]'
    return run.start([DEBIANS_PYTHON, "-c", AS_MAIN.format(before=before, sample=run.command[1])])


def by_a_venvs_python(run, options):
    """A Python sample run by a venv's python3 with the options, whose
    packages (none) leave out those of the interpreter it was made from (-S:
    its own too, and its sys.prefix is that interpreter's)."""
    venv = run.tmp_path / "venv"
    made = subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], capture_output=True, text=True,
                          timeout=RUN_S)
    assert made.returncode == 0, made.stderr
    return run.start([str(venv / "bin" / "python3")] + options + run.command[1:])


def by_another_path(run, how):
    """The sample's program reached as `how` says (samples_support.reached)."""
    command, cwd = reached(run.command, how, run.tmp_path)
    return run.start(command, cwd=cwd)


def its_stdin_on_dev_null(process):
    """Descriptor 0 of the frozen sample is /dev/null, open for reading only;
    then it runs on."""
    try:
        what = os.readlink(f"/proc/{process.pid}/fd/0")
        with open(f"/proc/{process.pid}/fdinfo/0") as info:
            flags = int(re.search(r"^flags:\s*(\d+)$", info.read(), re.M)[1], 8)
    except FileNotFoundError:
        what, flags = "not open", 0
    assert (what, flags & os.O_ACCMODE) == (os.devnull, os.O_RDONLY), f"its descriptor 0: {what}, flags {flags:o}"
    os.kill(process.pid, signal.SIGCONT)


def without_stdin(run, how):
    """As at(), the sample's program reached as `how` says, started without
    file descriptor 0 (`<&-`), and looked at once it wrote its first line."""
    command, cwd = reached(run.command, how, run.tmp_path)
    return at(run, ("first line", its_stdin_on_dev_null), command, setup={"close": [0]}, cwd=cwd)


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


# A video or a model file given as a pipe or a FIFO, as `cat x > fifo &` or
# `cat x |` in a shell; its writer's status 0 says that it wrote every byte,
# none dropped.

def wchan(pid):
    """The kernel function in which the thread `pid` waits ("" where it
    runs or ended)."""
    try:
        with open(f"/proc/{pid}/wchan") as where:
            return where.read()
    except FileNotFoundError:
        return ""


def writing_into(run, source, fifo):
    """A writer of the file `source` into the FIFO, started and waiting in
    its open of the FIFO, which returns once the FIFO has a reader; then it
    writes at once (dd, which opens the FIFO itself: a shell's `cat x >
    fifo` opens it, then starts cat)."""
    writer = subprocess.Popen(["dd", f"if={source}", f"of={fifo}", "bs=1M", "status=none"])
    run.helpers.append(writer)
    assert eventually(lambda: wchan(writer.pid) == "wait_for_partner"), (
        f"the writer did not wait in its open of the FIFO within {PATIENCE_S:.0f} s: {wchan(writer.pid)!r}")
    return writer


def cat_through_a_pipe(run, source):
    writer = subprocess.Popen(["cat", "--", source], stdout=subprocess.PIPE)
    run.helpers.append(writer)
    return writer


def opened_for_writing(fifo, process):
    """The FIFO opened for writing (writes that wait) once `process` opened
    it for reading: before, a writer's open without waiting finds no reader
    (ENXIO)."""
    opened = []

    def open_it():
        try:
            opened.append(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError as error:
            if error.errno != errno.ENXIO:
                raise
        return bool(opened)

    until(open_it, process, "its open of the FIFO")
    os.set_blocking(opened[0], True)
    return opened[0]


def written_late(source, fifo):
    """The file `source` written into the FIFO open as `fifo` the moment it
    opened (here: the video fits in the pipe, the write does not wait for
    the reader), then closed."""
    with open(source, "rb") as video:
        data = video.read()
    assert len(data) <= fcntl.fcntl(fifo, fcntl.F_GETPIPE_SZ), "the video does not fit in the pipe"
    try:
        written = os.write(fifo, data)
    except BrokenPipeError:
        pytest.fail("the writer's write found no reader: the sample closed the FIFO")
    finally:
        os.close(fifo)
    assert written == len(data)


def waits_for_a_writer(process):
    """A thread of `process` waits for a FIFO's writer: in poll (which the
    samples call for their video only), or in the FIFO's open."""
    try:
        tasks = os.listdir(f"/proc/{process.pid}/task")
    except FileNotFoundError:  # (it ended)
        return False
    return any("poll" in where or where == "wait_for_partner" for where in (wchan(f"{process.pid}/task/{task}")
                                                                            for task in tasks))


def ended_by_it(writer):
    try:
        status = writer.wait(timeout=PATIENCE_S)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the writer did not end within {PATIENCE_S:.0f} s of the sample")
    assert status == 0, f"the writer ended with status {status}: not every byte of the video was read"


def a_video_through_a_pipe(run, writer):
    """The video of ten pictures given as a FIFO whose writer comes "at
    once" (it waits for a reader before the sample starts), "late" (once the
    sample opened the FIFO: written by the test), or none, the sample ended
    by the signal (a signal's name) as it waits for one; or as "/dev/stdin",
    a pipe. Every frame is read, and every byte written: the writer ends
    with status 0."""
    files = run.tmp_path / "files"
    files.mkdir()
    video, stdin, feeding = str(files / "video.264"), None, None
    os.mkfifo(video)
    if writer == "at once":
        feeding = writing_into(run, run.videos, video)
    elif writer == "/dev/stdin":
        feeding = cat_through_a_pipe(run, run.videos)
        video, stdin = "/dev/stdin", feeding.stdout
    process = run.start(run.command + [video, run.model], stdin=stdin)
    if stdin is not None:
        stdin.close()  # the sample's now
    try:
        if writer == "late":
            written_late(run.videos, opened_for_writing(video, process))
        elif writer.startswith("SIG"):
            until(lambda: waits_for_a_writer(process), process, "its wait for the FIFO's writer")
            sent(getattr(signal, writer))(process)
            return process
    except BaseException:
        ended(process, run.stderr)
        raise
    run.last_line = TEN_PICTURES[run.name]
    if feeding is not None:
        run.afterwards.append(lambda: ended_by_it(feeding))
    return process


def a_model_file_through_a_pipe(run, writer):
    """The model's graph file a FIFO whose writer comes "at once", or none
    (None); or a link to "/dev/stdin", a pipe. The sample refuses it by its
    path alone, the kit reading a model only from regular files: it never
    opens the FIFO, whose writer waits on for a reader."""
    files = run.tmp_path / "files"
    files.mkdir()
    graph, stdin = str(files / "model.json"), None

    def piped(copy):
        shutil.move(copy / "model.json", graph)
        if writer == "/dev/stdin":
            (copy / "model.json").symlink_to("/dev/stdin")
        else:
            os.mkfifo(copy / "model.json")

    run.folder = model_copy(files, piped)
    if writer == "at once":
        feeding = writing_into(run, graph, os.path.join(run.folder, "model.json"))
        run.afterwards.append(lambda: feeding.poll() is None or pytest.fail(
            f"the writer ended with status {feeding.returncode}: the sample opened the FIFO"))
    elif writer == "/dev/stdin":
        stdin = cat_through_a_pipe(run, graph).stdout
    process = run.start(run.command + model_arguments(run.name, run.folder, run.videos), stdin=stdin)
    if stdin is not None:
        stdin.close()
    return process


# The outcome of a case: its status and the pattern of the whole of stderr
# ({name}: the sample's; {tmpdir}: its TMPDIR; {folder}: the model folder
# given), where LOGGED lets the kit's log records come first.
LOGGED = r"(?s:.*\n)?"
USAGE = (2, r"usage: {name}(\.py)? .*\n")
BY = {signum: (-signum, "") for signum in (signal.SIGPIPE, signal.SIGINT, signal.SIGTERM, signal.SIGHUP,
                                           signal.SIGQUIT)}
RUNS_THROUGH = (0, "")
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


def left_out_by(option):
    """A Python sample run with -E or -I, which leave out PYTHONPATH, where
    its kit's module is."""
    return (1, "{name}: no module _nystream_pybind11: " + option + " leaves out PYTHONPATH, where it is: run the "
               "sample without " + option + "\n")


NO_VIDEO_ARGUMENT = {"nys_sample": TAKES_NO_VIDEO, "sample": TAKES_NO_VIDEO, "media_sample": TAKES_NO_VIDEO,
                     "stream_sample": TAKES_NO_VIDEO}
NOT_A_REGULAR_FILE = (1, "{name}: no file {folder}/model.json: it is a pipe or FIFO, and the kit reads a model only "
                         "from regular files\n")


def every(outcome, **but):
    """The same outcome for every sample, but for those named."""
    return {sample.__name__: but.get(sample.__name__, outcome) for sample in SAMPLES}


def failed_set_device(code):
    """The line of a sample whose setDevice failed with `code`, a code of
    the base runtime's own."""
    return (1, "{name}: setDevice failed: " + str(code) + re.escape(f" ({nys.nybase.getErrDesc(code)})") + "\n")


# The cases in groups, ctest's entries (a sample's group of rows each; see
# CASES). Each case: its id, how the sample is run (one of the functions
# above and what it is given), and the outcome of each sample: (status,
# stderr pattern), or the reason it does not apply.
GROUPS = {
    "errors": [
        ("-h", (with_arguments, lambda name, d, v: ["-h"]), every(USAGE)),
        ("--help", (with_arguments, lambda name, d, v: ["--help"]), every(USAGE)),
        ("an argument too many", (with_arguments, lambda name, d, v: ["x"] * (MOST_ARGUMENTS[name] + 1)),
         every(USAGE)),
        ("no model folder", (with_arguments, lambda name, d, v: model_arguments(name, str(d / "nowhere"), v)),
         every((1, "{name}: cannot read {folder}/model.so: No such file or directory\n"),
               sample=NO_MODEL, media_sample=NO_MODEL)),
        ("a model file it may not read",
         (with_arguments, lambda name, d, v: model_arguments(name, model_copy(d, unreadable), v)),
         every((1, "{name}: cannot read {folder}/model.json: Permission denied\n"), sample=NO_MODEL,
               media_sample=NO_MODEL)),
        ("a model the kit refuses",
         (with_arguments,
          lambda name, d, v: model_arguments(name, model_copy(d, lambda c: (c / "model.json").write_text("{")), v)),
         every((1, LOGGED + r"{name}: loading the model in {folder} failed: (create model error, ret: )?301007\.? "
                   r"\(the graph runtime could not create the model\)\n"), sample=NO_MODEL, media_sample=NO_MODEL)),
        ("a call of the kit that fails", (failing, ("nybaseSetDevice", 101003)),
         every(failed_set_device(101003), nys_sample=CPP, nys_pipeline=CPP)),
    ],
    "output": [
        ("read to the end", (to_stdout, "pipe"), every((0, ""))),
        ("head -1", (at, ("waits to write", reader_gone)), every(BY[signal.SIGPIPE])),
        ("reader gone before it started", (to_stdout, "closed"), every(BY[signal.SIGPIPE])),
        ("reader gone, SIGPIPE ignored", (to_stdout, "closed, SIGPIPE ignored"),
         every(BY[signal.SIGPIPE], nys_sample=(1, "nys_sample: writing to stdout failed: Broken pipe\n"),
               nys_pipeline=(1, "nys_pipeline: writing to stdout failed: Broken pipe\n"))),
        ("> /dev/full", (to_stdout, "/dev/full"),
         every((1, "{name}: writing to stdout failed: No space left on device\n"))),
        (">&-", (to_stdout, "not open"), every((1, "{name}: writing to stdout failed: Bad file descriptor\n"))),
        ("TMPDIR on a tmpfs of one page", (on_a_tmpfs_of, "4k"), written_by_each(NO_SPACE)),
        ("ulimit -f 4", (under_a_file_size_limit, 4096), written_by_each(TOO_LARGE)),
    ],
    "signals": [
        ("SIGINT after the first line", (at, ("first line", sent(signal.SIGINT))), every(BY[signal.SIGINT])),
        ("SIGTERM after the first line", (at, ("first line", sent(signal.SIGTERM))), every(BY[signal.SIGTERM])),
        ("SIGINT while it holds temporary files", (at, ("temporary files", sent(signal.SIGINT))),
         every(BY[signal.SIGINT], nys_sample=NO_TEMPORARY_FILES, stream_sample=NO_TEMPORARY_FILES)),
        ("SIGTERM while it holds temporary files", (at, ("temporary files", sent(signal.SIGTERM))),
         every(BY[signal.SIGTERM], nys_sample=NO_TEMPORARY_FILES, stream_sample=NO_TEMPORARY_FILES)),
        ("SIGTERM while it waits to write a line", (at, ("waits to write", sent(signal.SIGTERM))),
         every(BY[signal.SIGTERM])),
        ("SIGHUP after the first line", (at, ("first line", sent(signal.SIGHUP))), every(BY[signal.SIGHUP])),
        ("SIGHUP while it holds temporary files", (at, ("temporary files", sent(signal.SIGHUP))),
         every(BY[signal.SIGHUP], nys_sample=NO_TEMPORARY_FILES, stream_sample=NO_TEMPORARY_FILES)),
        ("its terminal closed", (on_a_terminal, "first line"), every(BY[signal.SIGHUP])),
        ("SIGINT inside a call that makes something", (signalled_in_a_call, "a call that makes something"),
         every(BY[signal.SIGINT])),
        ("SIGTERM inside the loop that makes its video", (signalled_in_a_call, "the loop that makes its video"),
         every(BY[signal.SIGTERM], nys_sample=NO_VIDEO, sample=NO_VIDEO, stream_sample=NO_VIDEO)),
    ],
    "jobs": [
        ("nohup, SIGHUP after the first line", (under_nohup, ("first line", sent(signal.SIGHUP))),
         every(RUNS_THROUGH)),
        ("a background job, SIGINT after the first line", (in_the_background, ("first line", sent(signal.SIGINT))),
         every(RUNS_THROUGH)),
        ("Ctrl-Z then fg after the first line", (at, ("first line", ctrl_z_then_fg)), every(RUNS_THROUGH)),
        ("Ctrl-Z then fg while it waits to write a line", (at, ("waits to write", ctrl_z_then_fg)),
         every(RUNS_THROUGH)),
        ("SIGQUIT after the first line", (leaving_what_it_made, ("first line", sent(signal.SIGQUIT))),
         every(BY[signal.SIGQUIT])),
    ],
    "interpreters": [
        ("a venv's Python without numpy", (by_a_venvs_python, []),
         every((1, r"{name}: this Python, \S+/venv/bin/python3 \(version [\d.]+\), has no module numpy: run the "
                   r"sample with Debian's /usr/bin/python3, whose numpy is the package python3-numpy\n"),
               nys_sample=NO_PYTHON, nys_pipeline=NO_PYTHON)),
        ("a venv's Python without numpy, with -S", (by_a_venvs_python, ["-S"]),
         every((1, r"{name}: this Python, \S+/venv/bin/python3 \(version [\d.]+\), has no module numpy: run the "
                   r"sample with Debian's /usr/bin/python3 and without -S, which leaves out the installed packages, "
                   r"where its package python3-numpy puts numpy\n"),
               nys_sample=NO_PYTHON, nys_pipeline=NO_PYTHON)),
        ("Debian's Python without python3-numpy", (by_debians_python, None),
         every((1, r"{name}: this Python, /usr/bin/python3 \(version [\d.]+\), has no module numpy: install "
                   r"Debian's package python3-numpy \(apt-get install python3-numpy\)\n"),
               nys_sample=NO_PYTHON, nys_pipeline=NO_PYTHON)),
        ("Debian's Python with -S", (by_debians_python, ["-S"]),
         every((1, r"{name}: this Python, /usr/bin/python3 \(version [\d.]+\), has no module numpy: -S leaves "
                   r"out the installed packages, where the package python3-numpy puts it: run the sample without -S\n"),
               nys_sample=NO_PYTHON, nys_pipeline=NO_PYTHON)),
        ("python3 -I", (with_python_options, (["-I"], {}, None)), every(left_out_by("-I"), **NOT_IN_CPP)),
        ("python3 -I through a link to it", (with_python_options, (["-I"], {}, "a link to it in another folder")),
         every(left_out_by("-I"), **NOT_IN_CPP)),
        ("python3 -E", (with_python_options, (["-E"], {}, None)), every(left_out_by("-E"), **NOT_IN_CPP)),
        ("python3 -P", (with_python_options, (["-P"], {}, None)), every(RUNS_THROUGH, **NOT_IN_CPP)),
    ] + [(f"python3 -P, {how}", (with_python_options, (["-P"], {}, how)), every(RUNS_THROUGH, **NOT_IN_CPP))
         for how in OTHER_PATHS] + [
        ("PYTHONSAFEPATH=1", (with_python_options, ([], {"PYTHONSAFEPATH": "1"}, None)),
         every(RUNS_THROUGH, **NOT_IN_CPP)),
        ("PYTHONSAFEPATH=1 through a link to it",
         (with_python_options, ([], {"PYTHONSAFEPATH": "1"}, "a link to it in another folder")),
         every(RUNS_THROUGH, **NOT_IN_CPP)),
        ("python3 -P beside a module of the interpreter's name", (beside_a_module_of_the_interpreters, ["-P"]),
         every(RUNS_THROUGH, **NOT_IN_CPP)),
    ] + [(how, (by_another_path, how), every(RUNS_THROUGH)) for how in OTHER_PATHS] + [
        ("<&- through a link to it", (without_stdin, "a link to it in another folder"), every(RUNS_THROUGH)),
    ],
    "pipes": [
        ("a FIFO of the video, its writer writing at once", (a_video_through_a_pipe, "at once"),
         every(RUNS_THROUGH, **NO_VIDEO_ARGUMENT)),
        ("a FIFO of the video, its writer coming late", (a_video_through_a_pipe, "late"),
         every(RUNS_THROUGH, **NO_VIDEO_ARGUMENT)),
    ] + [(f"a FIFO of the video, no writer, {signum.name}", (a_video_through_a_pipe, signum.name),
          every(BY[signum], **NO_VIDEO_ARGUMENT)) for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)] + [
        ("/dev/stdin, a pipe of the video", (a_video_through_a_pipe, "/dev/stdin"),
         every(RUNS_THROUGH, **NO_VIDEO_ARGUMENT)),
        ("a FIFO of a model file, its writer writing at once", (a_model_file_through_a_pipe, "at once"),
         every(NOT_A_REGULAR_FILE, sample=NO_MODEL, media_sample=NO_MODEL)),
        ("a FIFO of a model file, no writer", (a_model_file_through_a_pipe, None),
         every(NOT_A_REGULAR_FILE, sample=NO_MODEL, media_sample=NO_MODEL)),
        ("a model file a link to /dev/stdin, a pipe", (a_model_file_through_a_pipe, "/dev/stdin"),
         every(NOT_A_REGULAR_FILE, sample=NO_MODEL, media_sample=NO_MODEL)),
    ],
}
# A case's name is "<group>: <id>". ctest runs each sample's group of cases
# as a test of its own (`-k "<sample id> and <group>:"`), and gives the
# groups it runs in NYS_ENDINGS_GROUPS, which must be all of them.
CASES = [(f"{group}: {case[0]}",) + case[1:] for group, cases in GROUPS.items() for case in cases]
assert all(sum(f"{group}:" in case[0] for group in GROUPS) == 1 for case in CASES), "a group's name in a case's id"
if "NYS_ENDINGS_GROUPS" in os.environ and sorted(os.environ["NYS_ENDINGS_GROUPS"].split(",")) != sorted(GROUPS):
    raise RuntimeError(f"ctest runs the groups {os.environ['NYS_ENDINGS_GROUPS']}, the table has {list(GROUPS)}: "
                       "tests/python/CMakeLists.txt names every group")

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
    try:
        process = how(run, detail)
        errors = ended(process, run.stderr, run.output)
        for step in run.afterwards:
            step()
    finally:
        for helper in run.helpers:
            helper.kill()
            helper.wait()
    status, pattern = outcome
    line = pattern.format(name=run.name, tmpdir=re.escape(run.tmpdir), folder=re.escape(run.folder))
    assert process.returncode == status and re.fullmatch(line, errors), (
        f"status {process.returncode}, stderr:\n{errors}\nstdout:\n{''.join(run.output)}")
    if status == 0:
        assert re.fullmatch(run.last_line, "".join(run.output).splitlines()[-1])
    assert files_in(run.tmpdir) == [] and os.listdir(run.tmpdir) == []
