"""Shared pieces of the samples' tests (test_samples_*.py): the six samples
as a user runs them, the C++ ones (samples/nys_*.cpp, built into this
build's tests/python) and the Python ones, each with a folder of temporary
files of its own; videos made on the media library's encoder; and the means
to freeze a running sample at a phase (to signal it there, or to close its
output) and to collect how it ended."""
import fcntl
import glob
import os
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import pytest

from conftest import BUILD_DIR, ROOT, python_env
from wait_support import PATIENCE_S, RUN_S, eventually

SAMPLES = ROOT / "samples" / "python"
sys.path.insert(0, str(SAMPLES))
from sample_video import make_h264  # noqa: E402 (after the samples' folder is on the path)

MODEL = str(ROOT / "samples" / "model")
ANNEX_B = "the sample reads an H.264 Annex-B elementary stream"
# Root reads a file whatever its mode says: as root, the samples run without
# the two capabilities that allow that (setpriv of util-linux), so that a
# file without read permission is one they may not read here too.
AS_THE_MODE_SAYS = (["setpriv", "--bounding-set=-dac_override,-dac_read_search"]
                    if os.geteuid() == 0 and shutil.which("setpriv") else [])


def video(folder, name, *parts):
    """An H.264 file of the parts (width, height, pictures), each encoded on
    the media library's encoder, one after the other."""
    path = folder / name
    with open(path, "wb") as out:
        for n, (width, height, pictures) in enumerate(parts):
            out.write(Path(make_h264(str(folder / f"part{n}.264"), width, height, pictures)).read_bytes())
    return str(path)


def cpp_sample(name):
    """The C++ sample `name`: a function of (tmp_path, with_model) giving
    its command, its name, its default model folder and its environment;
    with the sample model when `with_model` (a copy of the program beside a
    copy of the model), else a folder that is not there. Its leaks are
    checked in a sanitizer build."""
    built = BUILD_DIR / "tests" / "python" / name

    def sample(tmp_path, with_model=False):
        env = python_env()
        env.pop("LD_PRELOAD", None)  # the interpreter's; the program links its sanitizers itself
        if "ASAN_OPTIONS" in env:
            env["ASAN_OPTIONS"] = "detect_leaks=1:halt_on_error=1"
        program = built
        if with_model:
            (tmp_path / "bin").mkdir()
            program = Path(shutil.copy2(built, tmp_path / "bin"))
            shutil.copytree(MODEL, program.parent / "model")
            env["LD_LIBRARY_PATH"] = str(BUILD_DIR / "lib")  # the build's, which its run path finds from the build only
        return [str(program)], name, str(program.parent / "model"), env

    sample.__name__ = name
    return sample


def python_sample(script):
    """The Python sample `script`, as cpp_sample: copied with a copy of the
    sample model beside it when `with_model`, else without."""
    def sample(tmp_path, with_model=False):
        copy = tmp_path / "python"
        shutil.copytree(SAMPLES, copy, ignore=shutil.ignore_patterns("__pycache__"))
        if with_model:
            shutil.copytree(MODEL, tmp_path / "model")
        command = [sys.executable, str(copy / script)]
        return command, script[:-3], os.path.join(os.path.realpath(copy), "..", "model"), python_env()

    sample.__name__ = script[:-3]
    return sample


# The ways a user reaches a sample's program other than by its folder's
# path: from its folder (`./sample.py`), through a link to its folder (as to
# an install's samples folder), through a link to it in another folder (as in
# ~/bin; a relative link).
OTHER_PATHS = ["./ from its folder", "a link to its folder", "a link to it in another folder"]


def reached(command, how, tmp_path):
    """The command and the working folder (None: the caller's) that run the
    sample's program, the last word of `command` (the Python samples' script),
    reached as `how`, one of OTHER_PATHS, says; the links are made in
    `tmp_path`."""
    *interpreter, program = command
    program = Path(program)
    if how == "./ from its folder":
        return interpreter + ["./" + program.name], str(program.parent)
    if how == "a link to its folder":
        link = tmp_path / "linked"
        link.symlink_to(program.parent, target_is_directory=True)
        return interpreter + [str(link / program.name)], None
    assert how == "a link to it in another folder", how
    folder = tmp_path / "home" / "bin"
    folder.mkdir(parents=True)
    (folder / program.name).symlink_to(os.path.relpath(program, folder))
    return interpreter + [str(folder / program.name)], None


nys_sample = cpp_sample("nys_sample")
nys_pipeline = cpp_sample("nys_pipeline")
sample_py = python_sample("sample.py")
media_sample = python_sample("media_sample.py")
stream_sample = python_sample("stream_sample.py")
pipeline_sample = python_sample("pipeline_sample.py")


def prepared(sample, tmp_path, arguments, with_model=False):
    """The sample's command line with the arguments made by `arguments` in a
    fresh folder, the fields of its expected line ({name}, {video}, {model})
    and its environment, with a folder of temporary files of its own
    (TMPDIR), which is empty again once the sample ended."""
    command, name, default_model, env = sample(tmp_path, with_model)
    files = tmp_path / "files"
    files.mkdir()
    args = arguments(files)
    env["TMPDIR"] = str(tmp_path / "tmp")
    os.mkdir(env["TMPDIR"])
    fields = {"name": name, "video": args[0] if args else "", "model": args[1] if len(args) > 1 else default_model}
    return command + args, fields, env


def last_line(run, status):
    """The line the run ended with: on stdout for status 0, else on stderr."""
    return (run.stdout if status == 0 else run.stderr).rstrip("\n").rsplit("\n", 1)[-1]


def frozen_when(process, reached, output=None):
    """Freezes `process` (SIGSTOP) at the first look at which `reached()`
    holds while it is frozen, and returns with it frozen; between looks it
    runs on. Where a list `output` is given, what it wrote to stdout is read
    into it at each look. Fails if it ends before."""
    if output is not None:
        os.set_blocking(process.stdout.fileno(), False)
    while True:
        os.kill(process.pid, signal.SIGSTOP)
        now = state(process)
        if now == "Z":
            pytest.fail(f"the sample ended before the phase: {process.wait()}, {''.join(output or [])}")
        if now != "T":
            continue  # not stopped yet
        try:
            if output is not None:
                output.append(os.read(process.stdout.fileno(), 1 << 16).decode())
        except BlockingIOError:
            pass  # nothing new
        if reached():
            return
        os.kill(process.pid, signal.SIGCONT)
        time.sleep(0.002)


def ended(process, stderr, output=None):
    """Waits for the sample to end and returns what it wrote to the file
    `stderr`, which it closes; the rest of its stdout goes to the list
    `output` where one is given. A sample that does not end within RUN_S
    is killed and fails the case."""
    hung = False
    try:
        process.wait(timeout=RUN_S)
    except subprocess.TimeoutExpired:
        hung = True
    finally:
        process.kill()
        if process.stdout is not None and not process.stdout.closed:
            if output is not None:
                os.set_blocking(process.stdout.fileno(), True)
                output.append(process.stdout.read().decode())
            process.stdout.close()
        process.wait()
        stderr.seek(0)
        errors = stderr.read()
        stderr.close()
    if hung:
        pytest.fail(f"the sample did not end within {RUN_S:.0f} s: killed; its stderr:\n{errors}")
    return errors


def video_there(tmpdir):
    """The video the sample makes is in TMPDIR (being made, or made)."""
    return bool(glob.glob(os.path.join(tmpdir, "**", "*.264"), recursive=True))


# The signals a user's terminal, shell and job control send a sample.
USERS_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGTSTP)

# The program that sets up a sample's process and then executes the sample
# in it (same process): python3 -I -S, which reads nothing of the caller's
# (no PYTHONPATH, no site, no module of the sample's folder). Its arguments:
# the signals to ignore, the file size limit or "-", the descriptors to
# close, "terminal" or "-", then the command. The sample's LD_PRELOAD waits
# in NYS_SAMPLE_PRELOAD meanwhile (the launcher loads none of it). Python
# ignores SIGPIPE and SIGXFSZ as it starts: they go back to their defaults,
# as subprocess does for a child.
LAUNCHER = """
import fcntl, os, resource, signal, sys, termios
ignored, file_size, closed, terminal, *command = sys.argv[1:]
for signum in (%s, signal.SIGPIPE, signal.SIGXFSZ):
    signal.signal(signum, signal.SIG_DFL)
for signum in filter(None, ignored.split(",")):
    signal.signal(int(signum), signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
if file_size != "-":
    resource.setrlimit(resource.RLIMIT_FSIZE, (int(file_size), int(file_size)))
for fd in filter(None, closed.split(",")):
    os.close(int(fd))
if terminal == "terminal":
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
env = dict(os.environ)
if "NYS_SAMPLE_PRELOAD" in env:
    env["LD_PRELOAD"] = env.pop("NYS_SAMPLE_PRELOAD")
os.execvpe(command[0], command, env)
""" % ", ".join(f"signal.{s.name}" for s in USERS_SIGNALS)


def launched(command, env, ignore=(), file_size=None, close=(), terminal=False):
    """Popen's `args` and `env` that run `command` with `env` as a shell's
    foreground job starts it: the signals of a terminal as it has them (none
    ignored, as in a background job or under nohup, whatever the tests were
    started with) but those in `ignore`, and no core file (a SIGQUIT's or a
    crash's would land in the tests' folder); files it writes end at
    `file_size` bytes (`ulimit -f`, SIGXFSZ at its default); the descriptors
    in `close` closed (`>&-`, `<&-`); with `terminal`, its descriptor 0 made
    the controlling terminal of the session it leads (start_new_session).

    A program run before the sample does that, in the sample's process, and
    not code run between fork and exec (preexec_fn): pytest's process has
    threads, and a child forked while one of them was inside the sanitizer's
    allocator inherits that allocator's lock held; the first allocation of
    Python's code there then waits for it forever."""
    launcher_env = dict(env)
    if "LD_PRELOAD" in launcher_env:
        launcher_env["NYS_SAMPLE_PRELOAD"] = launcher_env.pop("LD_PRELOAD")
    options = [",".join(str(int(s)) for s in ignore), "-" if file_size is None else str(file_size),
               ",".join(str(fd) for fd in close), "terminal" if terminal else "-"]
    return {"args": [sys.executable, "-I", "-S", "-c", LAUNCHER] + options + list(command), "env": launcher_env}


def ten_pictures(folder):
    return [video(folder, "ten.264", (176, 144, 10)), MODEL]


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
                           timeout=RUN_S, env=dict(env, SIZE=size, LEFT=os.devnull))
    if probe.returncode != 0:
        pytest.skip(f"no tmpfs of its own for the sample here ({' '.join(unshare)}: {probe.stderr.strip()})")
    return unshare + ["sh", "-c", ON_A_TMPFS, "sh"] + command, dict(env, SIZE=size, LEFT=str(left))


def waits_to_write(process):
    """The main thread of `process` waits in a write into a full pipe (the
    kernel's function for that wait: anon_pipe_write or pipe_write, pipe_wait
    before 5.6)."""
    with open(f"/proc/{process.pid}/wchan") as wchan:
        where = wchan.read()
    return "pipe_write" in where or "pipe_wait" in where


def bytes_in(pipe):
    return struct.unpack("i", fcntl.ioctl(pipe, termios.FIONREAD, b"\0" * 4))[0]


def gated_pipe(room):
    """A pipe of one page, all but `room` bytes of it written already: (its
    read end, its write end, the bytes written). A writer can write `room`
    bytes; then its writes wait until the pipe is read."""
    read, write = os.pipe()
    filled = fcntl.fcntl(write, fcntl.F_SETPIPE_SZ, 4096) - room
    os.write(write, b"." * filled)
    return read, write, filled


def until(condition, process, what):
    """Waits until condition() holds; fails, naming `what`, if `process`
    ends before, or if that takes longer than the tests' patience."""
    held = []

    def done():
        if condition():
            held.append(True)
            return True
        return process.poll() is not None

    eventually(done)
    if held:
        return
    if process.poll() is not None:
        pytest.fail(f"the sample ended (status {process.returncode}) before {what}")
    pytest.fail(f"the sample did not reach {what} within {PATIENCE_S:.0f} s")


def state(process):
    """The state letter of `process` (R running, S sleeping, T stopped, Z
    ended, ...), after the name in parentheses of its /proc stat."""
    with open(f"/proc/{process.pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


def read_to_the_end(pipe, output):
    """Reads the pipe (a file object) into the list `output` until its
    writer closed it; fails if that takes longer than the tests' patience."""
    deadline = time.monotonic() + PATIENCE_S
    os.set_blocking(pipe.fileno(), False)
    while True:
        if not select.select([pipe], [], [], max(0.0, deadline - time.monotonic()))[0]:
            pytest.fail(f"the sample's output did not end within {PATIENCE_S:.0f} s")
        data = os.read(pipe.fileno(), 1 << 16)
        if not data:
            return
        output.append(data.decode())


def files_in(folder):
    """The files below `folder`, however deep."""
    return [os.path.join(top, name) for top, _, names in os.walk(folder) for name in names]
