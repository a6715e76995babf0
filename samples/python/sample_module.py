"""The kit's Python module for the samples: _nystream_pybind11 from
PYTHONPATH or, in a source tree, from its build folder (build/lib). Imported
before the samples' other helpers, which import the module themselves.

An installed sample (<prefix>/share/nystream/samples/python) has no build
folder: without PYTHONPATH it says where the install put the module
(<prefix>/lib/python3/dist-packages) and ends with status 1.

The samples' lines on stdout go through say() and their main function
through run_main(): where the reader of stdout goes away (`| head -1`) the
sample stops at the line it cannot write, releases what it made and ends by
SIGPIPE, quietly, as a filter whose reader went away does; any other line it
cannot write (a full disk, no stdout at all: `>&-`) ends it with status 1
and a line saying why."""
import errno
import glob
import importlib
import os
import signal
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_LIB = os.path.normpath(os.path.join(HERE, "..", "..", "build", "lib"))
NAME = os.path.splitext(os.path.basename(sys.argv[0]))[0]  # the sample's, for its lines on stderr


def _installed_module_folder():
    """The install's module folder where the module is there; else where
    it is in general."""
    folder = os.path.normpath(os.path.join(HERE, "..", "..", "..", "..", "lib", "python3", "dist-packages"))
    if glob.glob(os.path.join(folder, "_nystream_pybind11*.so")):
        return folder
    return "<prefix>/lib/python3/dist-packages of an install, build/lib of a built source tree"


def _import():
    try:
        return importlib.import_module("_nystream_pybind11")
    except ModuleNotFoundError as error:
        if error.name != "_nystream_pybind11":
            raise
    if not os.path.isdir(BUILD_LIB):
        sys.exit(f"{NAME}: no module _nystream_pybind11: set PYTHONPATH to the kit's module folder, "
                 f"{_installed_module_folder()}")
    sys.path.insert(0, BUILD_LIB)
    return importlib.import_module("_nystream_pybind11")


def say(line):
    """Writes a line on stdout at once, also through a pipe. A line that
    cannot be written stops the program: where its reader went away with
    BrokenPipeError, which run_main ends as SIGPIPE does once the clean-ups
    ran, else with a line saying why. Either way what is left of stdout goes
    to os.devnull, not to a second failure as the interpreter ends."""
    if sys.stdout is None:  # no stdout as the program started (`>&-`)
        sys.exit(f"{NAME}: writing to stdout failed: {os.strerror(errno.EBADF)}")
    try:
        print(line, flush=True)
    except OSError as error:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        if isinstance(error, BrokenPipeError):
            raise
        sys.exit(f"{NAME}: writing to stdout failed: {error.strerror}")


def end_by(signum):
    """Ends the program by the signal `signum`, as without a handler (a
    shell shows status 128 + signum)."""
    if sys.stdout is not None:
        sys.stdout.flush()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def run_main(main):
    """The exit status of main(); where say() found the reader of stdout
    gone, main's clean-ups ran and the program ends by SIGPIPE instead."""
    try:
        return main()
    except BrokenPipeError:
        end_by(signal.SIGPIPE)


nys = _import()
