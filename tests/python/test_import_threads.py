"""The module's start-up as programs meet it, each row a fresh interpreter
(Debian's /usr/bin/python3) that has not imported numpy, under a bound that
names the row where it hangs:

- threads that make the process's first numpy arrays at once, one row per
  call of the module that makes or reads an array (the buffers of the media
  records, the handle and half-float conversions, the stream's data) and one
  with every call at once; the module imported before the threads, or by
  the threads themselves (one importing numpy meanwhile): every thread gets
  every record. So too where numpy is found only after a call missed it
  (-S, numpy's folder added later), where one thread imports numpy as
  another makes its first array (no importlib deadlock for either), and
  where an import hook lets the interpreter lock go inside the lookup of
  numpy's interface. A Python without numpy (-S): each call that needs
  numpy raises numpy's ModuleNotFoundError, the others work. A process
  forked while a thread looks numpy up: the child's call raises ImportError;
- an import in a subinterpreter before the main interpreter's (refused with
  an ImportError that says why; the main interpreter's import and then the
  subinterpreter's work), after it (works), and after it from another path
  to the same file (refused, and the process ends cleanly); a
  subinterpreter's array calls, before and after the main interpreter
  looked numpy up (each refused with an ImportError that says why; the main
  interpreter's arrays and numpy work after each).

The rows' interpreters all start when the first row runs, and each row waits
for its own: the table takes about the time of its slowest row."""
import hashlib
import json
import os
import signal
import struct
import subprocess
import textwrap
import time

import numpy
import pytest

from conftest import LIB_DIR, python_env
from nymedia_support import FIXTURES
from wait_support import RUN_S

DEBIANS_PYTHON = "/usr/bin/python3"
THREADS = 4
NUMPY_DIR = os.path.dirname(os.path.dirname(numpy.__file__))

# The data the calls read: H.264 units of 44 bytes, 16x16 YUV 4:2:0
# pictures, the bytes of a host memory handle (also read as half floats) and
# the numbers of the half-float conversions.
UNITS = [b"\x00\x00\x00\x01\x41" + bytes((i * 7 + k) % 250 + 2 for k in range(39)) for i in range(24)]
PICTURES = [bytes((i * 3 + k) % 256 for k in range(16 * 16 * 3 // 2)) for i in range(12)]
DATA = bytes((k * 13) % 256 for k in range(4096))
HALVES = [0x3C00, 0xC000, 0x3800, 0x7BFF, 0x8000, 0x5640, 0x4248]
SINGLES = [1.0, -2.0, 0.5, 65504.0, -0.0, 100.0, 3.140625]


def md5(data):
    return hashlib.md5(data).hexdigest()


# Each call of the module that makes or reads a numpy array: prepare()
# makes what the call needs without numpy, on the row's thread before the
# threads start together; call(prepared) makes the arrays and gives what it
# got (digests of every record, or the numbers).
CALLS = {
    "bytes() of H264Reader's units": ("""
        def prepare():
            reader = nm.H264Reader(FILES["h264"])
            reader.init()
            return reader
        def call(reader):
            stream, got = nm.stream(), []
            while reader.getStream(stream) == 1:
                got.append(digest(bytes(stream)))
            return got
    """, [md5(unit) for unit in UNITS]),
    "bytes() of JpegReader's stream": ("""
        def prepare():
            reader = nm.JpegReader(FILES["jpeg"])
            reader.init()
            return reader
        def call(reader):
            stream = nm.stream()
            return [reader.getStream(stream), digest(bytes(stream))]
    """, [1, md5((FIXTURES / "jpeg420.jpg").read_bytes())]),
    "bytes() of YUVReader's pictures": ("""
        def prepare():
            reader = nm.YUVReader(FILES["yuv"], nm.pixelFormat.NYMEDIA_PIX_FMT_YUV420P, 16, 16, 16)
            reader.init()
            return reader
        def call(reader):
            frame, got = nm.frame(), []
            while reader.getFrame(frame) == 1:
                got.append(digest(bytes(frame)))
            return got
    """, [md5(picture) for picture in PICTURES]),
    "nybase.getNumpyFromHandle": ("""
        def prepare():
            return nb.getHandleFromFile(FILES["data"], len(DATA))
        def call(handle):
            return digest(nb.getNumpyFromHandle(handle, len(DATA)).tobytes())
    """, md5(DATA)),
    "nybase.getFloat16Array": ("""
        def prepare():
            return nb.getHandleFromFile(FILES["data"], len(DATA))
        def call(handle):
            return digest(nb.getFloat16Array(handle, len(DATA)).tobytes())
    """, md5(DATA)),
    "nybase.getHandleFromNumpy": ("""
        def prepare():
            return list(DATA)
        def call(values):
            handle = nb.getHandleFromNumpy(values)
            got = nyop.genBufferMd5sum(handle, len(values))
            nb.freeHost(handle)
            return got
    """, md5(DATA)),
    "nymedia.setStreamData": ("""
        def prepare():
            return nm.stream(), bytearray(DATA)
        def call(prepared):
            stream, data = prepared
            nm.setStreamData(stream, data)
            return [len(memoryview(stream)), digest(bytes(stream))]
    """, [len(DATA), md5(DATA)]),
    "nybase.float16ToFloat32Array": ("""
        def prepare():
            return HALVES
        def call(halves):
            return nb.float16ToFloat32Array(halves).tolist()
    """, [struct.unpack("<e", struct.pack("<H", h))[0] for h in HALVES]),
    "nybase.float32ToFloat16Array": ("""
        def prepare():
            return SINGLES
        def call(singles):
            return nb.float32ToFloat16Array(singles).tolist()
    """, [struct.unpack("<H", struct.pack("<e", s))[0] for s in SINGLES]),
}
EVERY_CALL = list(CALLS)
NO_NUMPY = ["raised", "ModuleNotFoundError", "No module named 'numpy'"]

# A row's threads: each makes what its call needs, then all start together
# (a barrier) and call. With "by_threads" the module is imported by the
# threads themselves once they started together, the first of them importing
# numpy first. Under -S numpy is not found: "numpy_after" is its folder,
# added once a call missed it (None: never added).
THREADS_PROGRAM = """
import hashlib, json, sys, threading

row = json.loads(sys.argv[1])
assert "numpy" not in sys.modules, "numpy was imported before the row began"
DATA = bytes.fromhex(row["data"])


def digest(data):
    return hashlib.md5(data).hexdigest()


def calls():
    import _nystream_pybind11 as m
    made = {}
    for name in set(row["threads"]):
        space = dict(nb=m.nybase, nm=m.nymedia, nyop=m.nyop, FILES=row["files"], DATA=DATA, HALVES=row["halves"],
                     SINGLES=row["singles"], digest=digest)
        exec(row["calls"][name], space)
        made[name] = space["prepare"], space["call"]
    return made


barrier = threading.Barrier(len(row["threads"]))
results = [None] * len(row["threads"])
made = None if row["by_threads"] else calls()
missed = None
if row["numpy_after"]:
    import _nystream_pybind11 as m
    try:
        m.nybase.getNumpyFromHandle(None, 0)
    except ImportError as error:
        missed = str(error)
    sys.path.append(row["numpy_after"])


def run(i):
    try:
        if made is None:
            barrier.wait()
            if i == 0:
                import numpy
            prepare, call = calls()[row["threads"][i]]
            results[i] = call(prepare())
        else:
            prepare, call = made[row["threads"][i]]
            try:
                prepared = prepare()
            except Exception:
                barrier.abort()  # the others do not wait for this thread
                raise
            barrier.wait()
            results[i] = call(prepared)
    except Exception as error:
        results[i] = ["raised", type(error).__name__, str(error)]


threads = [threading.Thread(target=run, args=(i,)) for i in range(len(results))]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
import _nystream_pybind11 as m
print(json.dumps({"results": results, "md5": m.nyop.genFileMd5sum(row["files"]["data"]), "missed": missed}))
"""

# numpy's import held at its start (a loader in front of numpy's own, run
# outside the import system's lock, which a fork takes) until `go` is set.
HOLD_NUMPY = """
import importlib.machinery, threading

entered, go = threading.Event(), threading.Event()


class Held:
    def __init__(self, loader):
        self.loader = loader

    def create_module(self, spec):
        return self.loader.create_module(spec)

    def exec_module(self, module):
        entered.set()
        go.wait()
        self.loader.exec_module(module)


class Hold:
    def find_spec(self, name, path=None, target=None):
        if name != "numpy":
            return None
        spec = importlib.machinery.PathFinder.find_spec(name, path)
        spec.loader = Held(spec.loader)
        return spec


sys.meta_path.insert(0, Hold())
"""

# One thread imports numpy, held, and another makes its first array
# meanwhile (which waits for numpy's import lock, as importlib tells); then
# numpy's import goes on: both threads get what they asked for (no importlib
# deadlock, which importing numpy.core.multiarray before numpy would make).
HELD_IMPORT_PROGRAM = """
import importlib._bootstrap as bootstrap, json, sys, threading, time
assert "numpy" not in sys.modules
import _nystream_pybind11 as m
""" + HOLD_NUMPY + """
got = {}


def import_numpy():
    try:
        import numpy
        got["numpy"] = "imported"
    except Exception as error:
        got["numpy"] = repr(error)


def make_an_array():
    got["array"] = m.nybase.getNumpyFromHandle(None, 0).size


numpy_importer = threading.Thread(target=import_numpy)
numpy_importer.start()
entered.wait()
array_maker = threading.Thread(target=make_an_array)
array_maker.start()
while getattr(bootstrap._blocking_on.get(array_maker.ident), "name", None) != "numpy":
    time.sleep(0.001)
go.set()
numpy_importer.join()
array_maker.join()
print(json.dumps(got))
"""

# A thread looks numpy up, numpy's import held, while the process forks:
# the child's call that needs numpy raises ImportError instead of waiting
# for a lookup that no thread of the child makes, and ends with 0; the
# parent's lookup goes on.
FORK_PROGRAM = """
import json, os, sys, threading
assert "numpy" not in sys.modules
import _nystream_pybind11 as m
""" + HOLD_NUMPY + """
sizes = []
looker = threading.Thread(target=lambda: sizes.append(m.nybase.getNumpyFromHandle(None, 0).size))
looker.start()
entered.wait()
pid = os.fork()
if pid == 0:
    try:
        m.nybase.getNumpyFromHandle(None, 0)
        os._exit(3)
    except ImportError as error:
        os._exit(0 if str(error) == sys.argv[1] else 4)
go.set()
looker.join()
_, status = os.waitpid(pid, 0)
print(json.dumps({"child": os.waitstatus_to_exitcode(status), "sizes": sizes}))
"""
FORKED_TEXT = "numpy was being imported on another thread when this process was forked: it cannot be used here"

# numpy imported by the program, and an import hook (builtins.__import__)
# that lets the interpreter lock go inside the lookup of numpy's interface,
# held there on the first thread until the second thread's call has begun
# and let the lock go itself (its frame's last instruction is the call):
# both threads get their arrays.
HOOKED_PROGRAM = """
import builtins, dis, json, sys, threading, time
assert "numpy" not in sys.modules
import _nystream_pybind11 as m
import numpy

entered, go = threading.Event(), threading.Event()
real_import = builtins.__import__


def hook(name, *args, **kwargs):
    if name == "numpy.core.multiarray" and threading.current_thread() is first and not entered.is_set():
        entered.set()
        go.wait()
    return real_import(name, *args, **kwargs)


builtins.__import__ = hook
sizes = []


def call():
    sizes.append(m.nybase.getNumpyFromHandle(None, 0).size)


CALL = next(i.offset for i in dis.get_instructions(call) if i.opname == "CALL")
first = threading.Thread(target=call)
first.start()
entered.wait()
second = threading.Thread(target=call)
second.start()
while True:
    frame = sys._current_frames().get(second.ident)
    if frame is not None and frame.f_code is call.__code__ and frame.f_lasti == CALL:
        break
    time.sleep(0.001)
go.set()
first.join()
second.join()
print(json.dumps(sizes))
"""

REFUSED = ("_nystream_pybind11 is initialised by the main interpreter only (pybind11 serves one interpreter): "
           "import it there first, from the same file; subinterpreters then share its module")
SUBINTERPRETER_PROGRAM = """
import json, sys
import _xxsubinterpreters as interpreters

IMPORT = "import _nystream_pybind11 as m; assert m.nybase.getHandleAddress(None) == 0"
BY_PATH = '''
import importlib.util
spec = importlib.util.spec_from_file_location("_nystream_pybind11", {path!r})
importlib.util.module_from_spec(spec)
'''


def run(sub, code):
    try:
        interpreters.run_string(sub, code)
        return "imported"
    except interpreters.RunFailedError as error:
        return str(error)


sub = interpreters.create()
got = []
if sys.argv[1] == "before":
    got.append(run(sub, IMPORT))
import _nystream_pybind11 as m
got.append(m.__version__)
got.append(run(sub, BY_PATH.format(path=sys.argv[2]) if sys.argv[1] == "by another path" else IMPORT))
interpreters.destroy(sub)
print(json.dumps(got))
"""


# A subinterpreter's calls that make or take an array, each answering
# "array" or its ImportError's text through a pipe, before the main
# interpreter made its first array and after; the main interpreter's arrays
# and numpy after each subinterpreter's end.
REFUSED_ARRAYS = ("numpy does not support subinterpreters (it is loaded into one interpreter per process): "
                  "_nystream_pybind11 makes and takes arrays in the main interpreter only")
SUBINTERPRETER_ARRAYS_PROGRAM = """
import json, os
import _xxsubinterpreters as interpreters
import _nystream_pybind11 as m

CALLS = '''
import json, os, _nystream_pybind11 as m
got = []
for call in (lambda: m.nybase.getNumpyFromHandle(None, 0), lambda: m.nybase.getHandleFromNumpy([1, 2, 3]),
             lambda: bytes(m.nymedia.stream())):
    try:
        call()
        got.append("array")
    except ImportError as error:
        got.append(str(error))
os.write(out, json.dumps(got).encode())
'''


def in_subinterpreter():
    read_end, write_end = os.pipe()
    sub = interpreters.create()
    try:
        interpreters.run_string(sub, CALLS, shared={"out": write_end})
    finally:
        interpreters.destroy(sub)
        os.close(write_end)
    with os.fdopen(read_end) as answers:
        return json.loads(answers.read())


def in_main():
    handle = m.nybase.getHandleFromNumpy([1, 2, 3])
    values = m.nybase.getNumpyFromHandle(handle, 3).tolist()
    m.nybase.freeHost(handle)
    import numpy
    return [values, numpy.arange(3).tolist()]


got = {"before": in_subinterpreter(), "main": in_main()}
got["after"] = in_subinterpreter()
got["main again"] = in_main()
print(json.dumps(got))
"""


def threads_row(threads, by_threads=False, numpy_after=None, without_site=False):
    return {"program": THREADS_PROGRAM, "options": ["-S"] if without_site else [],
            "argument": lambda folder: json.dumps({
                "threads": threads, "calls": {name: textwrap.dedent(CALLS[name][0]) for name in threads},
                "by_threads": by_threads, "numpy_after": numpy_after, "data": DATA.hex(),
                "halves": HALVES, "singles": SINGLES, "files": files_in(folder)})}


def every_thread_got_every_record(threads, missed=None):
    def check(out):
        got = json.loads(out)
        assert (got["md5"], got["missed"]) == (md5(DATA), missed)
        for i, name in enumerate(threads):
            assert got["results"][i] == CALLS[name][1], f"thread {i}, {name}"
    return check


def every_call_raised(out):
    got = json.loads(out)
    assert got["results"] == [NO_NUMPY] * len(EVERY_CALL)
    assert got["md5"] == md5(DATA)  # a call that needs no numpy


def subinterpreter_row(when):
    return {"program": SUBINTERPRETER_PROGRAM, "options": [],
            "argument": lambda folder: when, "more": lambda folder: [str(folder / "other" / MODULE_FILE)]}


def prints(expected):
    def check(out):
        assert json.loads(out) == expected
    return check


def subinterpreter_imports(*expected):
    return prints(list(expected))


MODULE_FILE = next(path.name for path in LIB_DIR.glob("_nystream_pybind11*.so"))
REFUSED_IN_RUN = f"<class 'ImportError'>: {REFUSED}"

ROWS = [(f"{THREADS} threads' first arrays: {name}", threads_row([name] * THREADS),
         every_thread_got_every_record([name] * THREADS)) for name in CALLS] + [
    ("a thread per call, every call at once", threads_row(EVERY_CALL), every_thread_got_every_record(EVERY_CALL)),
    (f"{THREADS} threads import the module, one numpy first: nybase.getNumpyFromHandle",
     threads_row(["nybase.getNumpyFromHandle"] * THREADS, by_threads=True),
     every_thread_got_every_record(["nybase.getNumpyFromHandle"] * THREADS)),
    ("numpy found only after a call missed it (-S): every call at once",
     threads_row(EVERY_CALL, numpy_after=NUMPY_DIR, without_site=True),
     every_thread_got_every_record(EVERY_CALL, missed="No module named 'numpy'")),
    ("numpy's import under way on one thread as another makes its first array",
     {"program": HELD_IMPORT_PROGRAM, "options": [], "argument": lambda folder: ""},
     prints({"numpy": "imported", "array": 0})),
    ("an import hook letting the interpreter lock go in the lookup of numpy's interface",
     {"program": HOOKED_PROGRAM, "options": [], "argument": lambda folder: ""}, prints([0, 0])),
    ("no numpy (-S): every call at once raises numpy's error, the others work",
     threads_row(EVERY_CALL, without_site=True), every_call_raised),
    ("forked while a thread looks numpy up",
     {"program": FORK_PROGRAM, "options": [], "argument": lambda folder: FORKED_TEXT},
     prints({"child": 0, "sizes": [0]})),
    ("a subinterpreter's import before the main interpreter's", subinterpreter_row("before"),
     subinterpreter_imports(REFUSED_IN_RUN, "2.1.1.3", "imported")),
    ("a subinterpreter's import after the main interpreter's", subinterpreter_row("after"),
     subinterpreter_imports("2.1.1.3", "imported")),
    ("a subinterpreter's import after the main interpreter's, from another path to the same file",
     subinterpreter_row("by another path"), subinterpreter_imports("2.1.1.3", REFUSED_IN_RUN)),
    ("a subinterpreter's array calls, before and after the main interpreter's first array",
     {"program": SUBINTERPRETER_ARRAYS_PROGRAM, "options": [], "argument": lambda folder: ""},
     prints({"before": [REFUSED_ARRAYS] * 3, "main": [[1, 2, 3], [0, 1, 2]], "after": [REFUSED_ARRAYS] * 3,
             "main again": [[1, 2, 3], [0, 1, 2]]})),
]


def files_in(folder):
    return {"h264": str(folder / "units.264"), "yuv": str(folder / "pictures.yuv"), "data": str(folder / "data"),
            "jpeg": str(FIXTURES / "jpeg420.jpg")}


class RowRun:
    """A row's interpreter, started at once in a session of its own (with
    the fault handler on: SIGABRT writes every thread's stack), its output
    in files."""

    def __init__(self, row, folder):
        (folder / "units.264").write_bytes(b"".join(UNITS))
        (folder / "pictures.yuv").write_bytes(b"".join(PICTURES))
        (folder / "data").write_bytes(DATA)
        (folder / "other").mkdir()
        os.symlink(LIB_DIR / MODULE_FILE, folder / "other" / MODULE_FILE)
        self.folder = folder
        command = ([DEBIANS_PYTHON, "-X", "faulthandler"] + row["options"] + ["-c", row["program"],
                   row["argument"](folder)] + row.get("more", lambda folder: [])(folder))
        with open(folder / "out", "w") as out, open(folder / "err", "w") as err:
            self.process = subprocess.Popen(command, stdout=out, stderr=err, env=python_env(),
                                            start_new_session=True)
        self.started = time.monotonic()

    def output(self):
        return (self.folder / "out").read_text(), (self.folder / "err").read_text()

    def end(self):
        """Ends the interpreter where it still runs, with its stacks written
        first, and what it started."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGABRT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                pass
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.process.wait()


@pytest.fixture(scope="module")
def row_runs(request, tmp_path_factory):
    """The interpreter of each row this run selected, all started at once."""
    if not os.path.exists(DEBIANS_PYTHON):
        pytest.skip(f"no {DEBIANS_PYTHON} here: not Debian's Python")
    selected = {item.callspec.params["name"] for item in request.session.items
                if item.module is request.module and hasattr(item, "callspec")}
    runs = {name: RowRun(row, tmp_path_factory.mktemp("row")) for name, row, _ in ROWS if name in selected}
    yield runs
    for run in runs.values():
        run.end()


@pytest.mark.parametrize("name, row, check", ROWS, ids=[name for name, _, _ in ROWS])
def test_start_up(name, row, check, row_runs):
    run = row_runs[name]
    try:
        run.process.wait(max(0.0, run.started + RUN_S - time.monotonic()))
    except subprocess.TimeoutExpired:
        run.end()
        pytest.fail(f"{name}: hung, still running after {RUN_S:.0f} s; its stacks:\n{run.output()[1]}")
    out, err = run.output()
    assert run.process.returncode == 0, f"{name}: status {run.process.returncode}\n{out}\n{err}"
    check(out)
