"""What the Python samples share: the kit's module, and how they start, say
what went wrong and end. A sample's first lines put the samples' real folder
on the module path; then it imports this module before anything else and
runs its main(undo) through run_main:

- A sample is a program run from this module's folder however it is
  reached: `python3 ./sample.py`, through a link to the folder (as to an
  install's samples folder) or through a link to the sample in another
  folder (as in ~/bin); the real folders are compared. Its default model is
  the sample model beside the real folder (MODEL, ../model).
- Run with python3 -I, -P or PYTHONSAFEPATH set, which leave the sample's
  folder off the module path, a sample still finds this module and the
  samples' others: its own first lines put its real folder (where the links
  lead) last on the path, after the interpreter's own modules, which a file
  of that folder cannot hide then (as -P wants).

- The kit's module, _nystream_pybind11, comes from PYTHONPATH or, in a
  source tree, from its build folder (build/lib). An installed sample
  (<prefix>/share/nystream/samples/python) has no build folder: without
  PYTHONPATH it says where the install put the module
  (<prefix>/lib/python3/dist-packages) and ends with status 1; run with
  python3 -E or -I, which leave out PYTHONPATH, it says that the option
  left it out, and to run the sample without it.
- main(undo) follows each thing it makes with the step that releases it
  (undo, an ExitStack); on every way out the steps run before the program
  ends.
- A failure ends the program with status 1 and one line on stderr saying
  what and why, with no traceback: check() for a status code of the kit, a
  RuntimeError of the kit's module (either said with what its code means),
  sys.exit(line) for the rest (fail() adds the sample's name).
- SIGINT (Ctrl-C), SIGTERM and SIGHUP (its terminal closed, an ssh
  session lost) stop the program at its next step (a line, a wait in
  slices of SLICE, a picture of a video it makes or decodes, a checked call
  that failed: stop_if_signalled), or at once where it waits to write a
  line; a checked call that succeeded goes on to the step of undo that
  releases what it made, whenever the signal came; once all is released it
  ends by that signal, as without a handler (a shell shows 130, 143 or
  129); one that comes once all is released ends it as without a handler
  too. From this module's first line on, Ctrl-C
  ends the program by the signal with no traceback of the imports it
  stopped. A signal ignored as the program started stays ignored: SIGINT
  in a shell's background job, SIGHUP under nohup.
- The other signals of a terminal and of job control keep their default
  actions: SIGQUIT (Ctrl-\\) ends the program at once with a core dump, as
  it is meant to, leaving things as they were for the post-mortem (its
  temporary files too); SIGTSTP (Ctrl-Z) and SIGCONT (fg, bg) stop and
  resume it, and it runs on; SIGKILL cannot be handled.
- Lines on stdout go through say(): where the reader of stdout went away
  (`| head -1`) the program stops at the line it cannot write, releases
  what it made and ends by SIGPIPE, quietly, as a filter whose reader went
  away does; any other line it cannot write (a full disk, no stdout at all:
  `>&-`) ends it with status 1 and "<name>: writing to stdout failed:
  <reason>".
- Started without file descriptor 0, 1 or 2 (`>&-`), the program puts a
  descriptor on os.devnull, open for reading only, in its place: no file it
  opens can take the number and get its lines or the kit's log records.
- A file it reads is read as given, a pipe or FIFO too (/dev/stdin,
  <(...), mkfifo): open_to_read opens it without waiting for a FIFO's
  writer, read_some waits for its bytes in slices, on a thread main stops.
  The files of a model, which the kit reads by their paths, are looked at
  by path (readable), never opened: a FIFO is refused, its writer left as
  it was.
- A file-size limit (`ulimit -f`) makes a write fail with EFBIG (the
  interpreter ignores SIGXFSZ): writing() says so, naming the file.
- Run by a Python without numpy (a venv's, conda's or pyenv's python3 first
  on PATH), the program ends with status 1 and one line naming that
  interpreter and the one to run instead (run with -S, which leaves out the
  installed packages, without -S too); by Debian's own /usr/bin/python3
  without numpy, one line saying to install its package python3-numpy, or,
  run with -S, to run it without -S. A venv's python3 is told from
  Debian's by its pyvenv.cfg (-S leaves sys.prefix as the interpreter's it
  was made from).

Imported by another program rather than run as a sample, the module leaves
the signal handlers and file descriptors as they are."""
# First, before any import that can be stopped: sys, _signal and posix come
# loaded with the interpreter (os and os.path not always: not under -S), so
# nothing of these lines runs Python code of an import, which a Ctrl-C would
# end with a traceback.
import _signal
import posix
import sys


def _parent(path):
    head, slash, _ = path.rpartition("/")
    return head or slash or "."


def _folder_of(path):
    """The folder that holds the file `path` once the links to the file are
    followed (those of its folders are followed by posix.stat)."""
    for _ in range(40):  # (the kernel's limit of links in a row)
        try:
            link = posix.readlink(path)
        except OSError:  # (not a link)
            break
        path = link if link.startswith("/") else _parent(path) + "/" + link
    return _parent(path)


def _in_one_folder(one, other):
    """The real files of the paths `one` and `other` are in the same folder,
    however each names it (`./`, `..`, links to a folder or to the file)."""
    try:
        folders = [posix.stat(_folder_of(path)) for path in (one, other)]
    except OSError:
        return False
    return len({(folder.st_dev, folder.st_ino) for folder in folders}) == 1


# The program is a sample of this folder, running as its main module.
_MAIN = getattr(sys.modules.get("__main__"), "__file__", None)
_AS_A_SAMPLE = _MAIN is not None and _in_one_folder(_MAIN, __file__)
if _AS_A_SAMPLE and _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler:
    _signal.signal(_signal.SIGINT, _signal.SIG_DFL)  # run_main handles it from there

import os  # noqa: E402 (after the handler above: Ctrl-C during these imports ends the program quietly)
import signal  # noqa: E402

HERE = os.path.dirname(os.path.realpath(__file__))  # the samples' real folder, wherever the links led
NAME = os.path.splitext(os.path.basename(sys.argv[0]))[0]  # the sample's, for its lines on stderr
MODEL = os.path.join(HERE, "..", "model")  # the sample model, the default model folder of the samples
BUILD_DIR = os.path.normpath(os.path.join(HERE, "..", "..", "build"))  # of a source tree, which the samples are in

if _AS_A_SAMPLE:
    for _fd in range(3):
        try:
            os.fstat(_fd)
        except OSError:
            _devnull = os.open(os.devnull, os.O_RDONLY)
            if _devnull != _fd:
                os.dup2(_devnull, _fd)
                os.close(_devnull)

import contextlib  # noqa: E402
import errno  # noqa: E402
import glob  # noqa: E402
import importlib  # noqa: E402
import re  # noqa: E402
import select  # noqa: E402
import stat  # noqa: E402
import tempfile  # noqa: E402

BUILD_LIB = os.path.join(BUILD_DIR, "lib")


def _installed_module_folder():
    """The install's module folder where the module is there; else where
    it is in general."""
    folder = os.path.normpath(os.path.join(HERE, "..", "..", "..", "..", "lib", "python3", "dist-packages"))
    if glob.glob(os.path.join(folder, "_nystream_pybind11*.so")):
        return folder
    return "<prefix>/lib/python3/dist-packages of an install, build/lib of a built source tree"


DEBIANS_PYTHON = "/usr/bin/python3"


def _a_venvs():
    """This Python is a venv's: a pyvenv.cfg beside its program or one folder
    up, where the interpreter looks for it. (Under -S its sys.prefix is the
    base interpreter's, whose program its own leads to.)"""
    bin_folder = os.path.dirname(sys.executable)
    return sys.prefix != sys.base_prefix or any(
        os.path.isfile(os.path.join(folder, "pyvenv.cfg")) for folder in (bin_folder, os.path.dirname(bin_folder)))


def _what_gives_numpy():
    """What gives numpy to this Python, which has none: to Debian's own
    interpreter its package python3-numpy, which -S leaves out; to another
    (a venv's, conda's, pyenv's) nothing of Debian's: Debian's interpreter
    instead, without -S."""
    if not _a_venvs() and os.path.realpath(sys.executable) == os.path.realpath(DEBIANS_PYTHON):
        if sys.flags.no_site:
            return ("-S leaves out the installed packages, where the package python3-numpy puts it: "
                    "run the sample without -S")
        return "install Debian's package python3-numpy (apt-get install python3-numpy)"
    if sys.flags.no_site:
        return (f"run the sample with Debian's {DEBIANS_PYTHON} and without -S, which leaves out the installed "
                "packages, where its package python3-numpy puts numpy")
    return f"run the sample with Debian's {DEBIANS_PYTHON}, whose numpy is the package python3-numpy"


def _what_gives_the_module():
    """What gives the kit's module to this Python, which found none:
    PYTHONPATH set to its folder, which -E and -I leave out."""
    folder = _installed_module_folder()
    if not sys.flags.ignore_environment:
        return f"set PYTHONPATH to the kit's module folder, {folder}"
    option = "-I" if sys.flags.isolated else "-E"
    given = [path for path in os.environ.get("PYTHONPATH", "").split(os.pathsep) if path]
    if any(glob.glob(os.path.join(glob.escape(path), "_nystream_pybind11*.so")) for path in given):
        return f"{option} leaves out PYTHONPATH, where it is: run the sample without {option}"
    return (f"set PYTHONPATH to the kit's module folder, {folder}, and run the sample without {option}, "
            "which leaves it out")


def _import():
    try:
        importlib.import_module("numpy")  # what the samples hand the kit's module
    except ModuleNotFoundError as error:
        if error.name != "numpy":
            raise
        sys.exit(f"{NAME}: this Python, {sys.executable} (version {sys.version.split()[0]}), has no module numpy: "
                 f"{_what_gives_numpy()}")
    try:
        return importlib.import_module("_nystream_pybind11")
    except ModuleNotFoundError as error:
        if error.name != "_nystream_pybind11":
            raise
    if not os.path.isdir(BUILD_LIB):
        sys.exit(f"{NAME}: no module _nystream_pybind11: {_what_gives_the_module()}")
    sys.path.insert(0, BUILD_LIB)
    return importlib.import_module("_nystream_pybind11")


nys = _import()

# What the status codes of the op library, the runtime and the media library
# mean; the base runtime's own codes are said by nybase.getErrDesc.
STATUS_TEXTS = {
    # status codes: begin (written by nys_readme_tables)
    200002: "device memory of a run could not be freed",
    200003: "a null pointer, unknown name, wrong type or refused value",
    200004: "the customized ops were loaded on another device",
    200005: "a required attribute of the op is not set",
    200009: "no op of that type or customized-op name could be made",
    200010: "the op's records could not be written to device memory",
    200011: "the customized-op ELF file could not be loaded",
    200012: "the device run or another step of the call failed",
    301002: "a required pointer is null; an unknown graph",
    301005: "a model query or setting failed",
    301006: "a model file is missing, unreadable or lacks a key",
    301007: "the graph runtime could not create the model",
    301010: "the graph already has its input op",
    301011: "the parent op belongs to no graph",
    301012: "the node is already in the graph",
    301013: "the ops cannot be connected; when the child is a run-model op whose model has no batch size yet, a last ERROR record says to set it first (nyrtSetModelBatchSize, Python nyrt.setModelBatchSize; a dynamic model: its input shape, then its batch size)",
    301014: "the op library gave no op",
    301015: "parent and child are the same op",
    301016: "the child already belongs to a graph",
    301021: "a stream is still bound to the graph",
    301022: "the op is not a node of the stream's graph",
    301023: "the stream is already built",
    301024: "the stream is not built yet",
    301025: "no such stream",
    301030: "the device stream could not be created",
    301031: "the stream build failed",
    301032: "adding an input to the run-stream instruction failed",
    301033: "building the run-stream instruction failed",
    301034: "a stream run failed",
    301035: "no such stream to destroy",
    301041: "input accepted, the batch is not complete yet (not a failure)",
    301052: "a stream did not finish in time",
    301053: "a stream of the device did not finish in time",
    401001: "more data: nothing ready before the time-out (a warning, not a failure)",
    401002: "eos: end of stream reached (a warning, not a failure)",
    402001: "null pointer",
    402002: "bad channel: out of range or not created",
    402003: "channel taken: created already",
    402004: "wrong state",
    402005: "bad parameter",
    402006: "unknown frame: not handed out, or released already",
    402007: "unknown stream: not handed out, or released already",
    402008: "not initialized",
    402009: "busy: no room before the time-out",
    402010: "codec: the codec refused the data",
    402011: "out of memory",
    402012: "device: device memory could not be reached",
    # status codes: end
}


def status_text(code):
    """What a status code of the kit means."""
    return STATUS_TEXTS.get(code) or nys.nybase.getErrDesc(code)


def fail(line):
    """Ends the program with status 1 and the line, after the sample's name,
    once the steps of undo ran."""
    sys.exit(f"{NAME}: {line}")


def check(status, what):
    """A status code of the kit other than 0 ends the program: quietly
    where a signal came (it may have cut the call short), else with a line
    saying what failed and what the code means. A call that succeeded goes
    on, also where a signal came meanwhile: what it made gets its step of
    undo first, and the program stops at its next line or wait."""
    if status != 0:
        stop_if_signalled()
        fail(f"{what} failed: {status} ({status_text(status)})")


# The text of a RuntimeError of the kit's module for a failed call:
# "<operation> error, ret: <code>."
KIT_ERROR = re.compile(r".* error, ret: (\d+)\.")


def kit_error_text(error):
    """The text of a RuntimeError of the kit's module, with what its status
    code means where it names one."""
    found = KIT_ERROR.fullmatch(str(error))
    return f"{error} ({status_text(int(found[1]))})" if found else str(error)


@contextlib.contextmanager
def doing(what):
    """A call of the kit's module that fails in this block (a RuntimeError)
    ends the program with "<what> failed: <the error> (<what its code
    means>)"."""
    try:
        yield
    except RuntimeError as error:
        fail(f"{what} failed: {kit_error_text(error)}")


def op_graph(undo):
    """A new op graph and the list of its ops, which the caller fills; undo
    destroys the graph, then the ops (the runtime never destroys ops)."""
    graph, ops = nys.nyrt.createOpGraph(), []

    def destroy():
        destroyed = nys.nyrt.destroyOpGraph(graph)
        for op in ops:
            nys.nyop.destroyOp(op)
        check(destroyed, "destroyOpGraph")

    undo.callback(destroy)
    return graph, ops


def arguments(usage, most):
    """The program's arguments, at most `most` of them and none an option;
    else (-h and --help too) its usage line on stderr and status 2."""
    given = sys.argv[1:]
    if len(given) > most or any(arg.startswith("-") for arg in given):
        print(f"usage: {os.path.basename(sys.argv[0])} {usage}".rstrip(), file=sys.stderr)
        sys.exit(2)
    return given


def readable(path):
    """Ends the program, naming `path` and why, unless it is a regular file
    it may read: for the files the kit's calls take by path and read whole
    (a model's). It looks at the path only (stat, access): a FIFO is not
    opened, which would wait for its writer, or leave the writer without a
    reader."""
    try:
        mode = os.stat(path).st_mode
        if not os.access(path, os.R_OK, effective_ids=True):
            raise PermissionError(errno.EACCES, os.strerror(errno.EACCES))
    except OSError as error:
        fail(f"cannot read {path}: {error.strerror}")
    if stat.S_ISDIR(mode):
        fail(f"no file {path}: it is a folder")
    if not stat.S_ISREG(mode):
        kind = "a pipe or FIFO" if stat.S_ISFIFO(mode) else "a socket" if stat.S_ISSOCK(mode) else "a device"
        fail(f"no file {path}: it is {kind}, and the kit reads a model only from regular files")
    return path


def open_to_read(path):
    """Opens `path` to read as it is given: a file, or a pipe or FIFO
    (/dev/stdin, <(...), mkfifo) whose writer read_some() waits for; the
    open itself never waits for a FIFO's writer (O_NONBLOCK). A path it may
    not read, or a folder, ends the program with a line naming it and why.
    The descriptor is the caller's to close."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        fail(f"cannot read {path}: {error.strerror}")
    if stat.S_ISDIR(os.fstat(fd).st_mode):
        os.close(fd)
        fail(f"no file {path}: it is a folder")
    return fd


def read_some(fd, size, stopped):
    """Up to `size` bytes of `fd` (from open_to_read), b"" at the end of the
    file; a read that fails raises OSError. A pipe's writer is waited for as
    long as it takes, in slices of SLICE, until the event `stopped` is set
    (then None): for a thread of the program's own, which main stops so (a
    signal stops main). (A FIFO that never had a writer reads as ended: it
    is read only once poll says so.)"""
    ready = select.poll()
    ready.register(fd, select.POLLIN)
    while not stopped.is_set():
        if ready.poll(SLICE):
            try:
                return os.read(fd, size)
            except BlockingIOError:
                pass
    return None


def model_files(folder):
    """The files of the model in `folder` (library, graph, parameters), each
    checked to be a file it may read."""
    return [readable(os.path.join(folder, name)) for name in ("model.so", "model.json", "model.params")]


def temporary_folder(undo):
    """A folder of temporary files, removed by undo."""
    try:
        return undo.enter_context(tempfile.TemporaryDirectory())
    except OSError as error:  # (no folder of tempfile's took a file)
        fail(f"cannot make a folder of temporary files: {error.strerror or error}")


@contextlib.contextmanager
def writing(path):
    """What is written to `path` in this block: a write that fails (a full
    disk, a file-size limit) ends the program with a line naming the file
    and why."""
    try:
        yield path
    except OSError as error:
        fail(f"writing {path} failed: {error.strerror}")


def say(line):
    """Writes a line on stdout at once, also through a pipe. A line that
    cannot be written stops the program: where its reader went away with
    BrokenPipeError, which run_main ends as SIGPIPE does once the clean-ups
    ran, else with a line saying why. Either way what is left of stdout goes
    to os.devnull, not to a second failure as the interpreter ends."""
    if sys.stdout is None:  # no stdout as the program started (`>&-`)
        fail(f"writing to stdout failed: {os.strerror(errno.EBADF)}")
    try:
        _signals.writing = True  # a signal while the write waits on a full pipe stops it
        try:
            stop_if_signalled()
            print(line, flush=True)
        finally:
            _signals.writing = False
    except OSError as error:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        if isinstance(error, BrokenPipeError):
            raise
        fail(f"writing to stdout failed: {error.strerror}")


def end_by(signum):
    """Ends the program by the signal `signum`, as without a handler (a
    shell shows status 128 + signum). What stdout still buffers is lost, as
    it would be."""
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


class _Signals:
    """SIGINT, SIGTERM and SIGHUP while main runs: the first one stops it at
    its next step (stop_if_signalled: a line, a wait, a failed check), or at
    once where it waits to write a line, with SystemExit, so that the steps
    of undo release what was made; none stops those steps. end() then ends
    the program by that signal, and gives the signals back their default
    actions."""

    def __init__(self):
        self.caught, self.releasing, self.writing, self.installed = 0, False, False, []

    def install(self):
        for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(s) != signal.SIG_IGN:  # (ignored in a background job, under nohup: left so)
                signal.signal(s, self.on_signal)
                self.installed.append(s)

    def on_signal(self, signum, _frame):
        self.caught = self.caught or signum
        if self.writing:
            self.stop_here()

    def stop_here(self):
        if self.caught and not self.releasing:
            self.writing = False
            raise SystemExit(128 + self.caught)

    def end(self):
        """Everything is released: from here a signal ends the program at
        once, as without a handler, and one that came already ends it now.
        (A signal after the last step is not lost to a status 0.)"""
        for s in self.installed:
            signal.signal(s, signal.SIG_DFL)  # (runs the handler of one that came first)
        if self.caught:
            end_by(self.caught)


_signals = _Signals()  # installed by run_main


def stop_if_signalled():
    """Stops the program here (SystemExit) where SIGINT, SIGTERM or SIGHUP came
    while main runs."""
    _signals.stop_here()


TIMEOUT = 5000  # milliseconds a wait of the kit may take
SLICE = 100     # milliseconds of a wait between looks for a signal
SYNC_TIMEOUT = 301052  # synchronizeStream: the stream did not finish in time


def wait(call, busy):
    """Calls call(slice) until it answers other than `busy`, for up to
    TIMEOUT ms in slices of SLICE, so that a signal stops the wait within
    one; the last answer."""
    status = busy
    for _ in range(TIMEOUT // SLICE):
        stop_if_signalled()
        status = call(SLICE)
        if status != busy:
            break
    return status


def run_main(main):
    """Runs main(undo) as the notes at the top say; the exit status."""
    _signals.install()
    try:
        with contextlib.ExitStack() as undo:
            try:
                return main(undo)
            finally:
                _signals.releasing = True
    except BrokenPipeError:
        end_by(signal.SIGPIPE)
    except RuntimeError as error:  # a call of the kit's module failed
        fail(kit_error_text(error))
    finally:
        _signals.end()
