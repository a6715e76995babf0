"""Children forked from a process that uses the module end with their own
status, by sys.exit (7) or by returning from the main code (0): forked while
another thread returns from a decode call (waiting for the interpreter lock),
after reports reached a callable (the card's thread has its own thread
state, and the card's device thread ran), and while a callable runs; and
so does a child whose clean-up (an atexit hook, a `with` block) destroys the
media channels and streams the parent made, whatever the parent's threads
were doing with them. The parent goes on as before."""
import ctypes
import json

import pytest

from exit_support import run_child

FORKS = """
import json, os, sys, threading, time
from _nystream_pybind11 import nymedia as nm, nyrt
from nyrt_support import Pipeline, Recorder, child_status, synchronized
from wait_support import PATIENCE_S

sys.setswitchinterval(1000)  # a thread waiting for the lock does not get it by time

def returning_from_a_decode_call():
    ready = threading.Event()
    def decode():
        ready.set()
        nm.receiveFrameFromDecoder(0, nm.frame(), None, 1)
    worker = threading.Thread(target=decode)
    worker.start()
    ready.wait()
    end = time.monotonic() + 0.1  # the call returns and waits for the lock this thread keeps
    while time.monotonic() < end:
        pass
    pid = os.fork()
    if pid != 0:
        worker.join()
    return pid, None

p = Pipeline(1, report_fused=False)
inside, release = threading.Event(), threading.Event()
def report(uid, input, output):
    inside.set()
    release.wait(PATIENCE_S)
rec = Recorder(p, report)
assert nyrt.subscribeStreamReport(p.stream, rec, None) == 0

def run_one():
    (i, o), = p.inputs(1)
    assert nyrt.runStreamAsync(p.stream, i, o) == 0

def after_reports():
    release.set()
    run_one()
    assert synchronized(p.stream) == 0
    return os.fork(), None

def during_a_report():
    release.clear()
    inside.clear()
    run_one()
    assert inside.wait(PATIENCE_S)
    pid = os.fork()
    if pid != 0:
        release.set()
    return pid, synchronized(p.stream) if pid != 0 else None

def main():
    results = {}
    for scenario in (returning_from_a_decode_call, after_reports, during_a_report):
        for how in ("exit", "return"):
            pid, parent = scenario()
            if pid == 0:
                return how
            results[scenario.__name__ + " " + how] = [child_status(pid), parent]
    results["reports"] = len(rec.calls)
    print(json.dumps(results), flush=True)

if main() == "exit":
    sys.exit(7)
"""


def test_forked_children_end_with_their_own_status():
    r = run_child(FORKS)
    assert r.returncode == 0, r.stderr[-3000:]
    results = json.loads(r.stdout.strip().splitlines()[-1])
    expected = {}
    for scenario in ("returning_from_a_decode_call", "after_reports", "during_a_report"):
        for how, status in (("exit", 7), ("return", 0)):
            expected[scenario + " " + how] = [status, 0 if scenario == "during_a_report" else None]
    expected["reports"] = 4  # after_reports twice, during_a_report twice
    assert results == expected


FORK_IN_A_CALLABLE = """
import atexit, concurrent.futures, json, os, sys, threading, time
import _nysim
from _nystream_pybind11 import nybase, nyrt
from nyrt_support import Pipeline, address, child_status, synchronized

class RefusingFile:
    def write(self, text):
        return len(text)
    def flush(self):
        raise OSError("no room for the child's output")

def refuse_stdout():
    sys.stdout = RefusingFile()

# Starts a thread of the child (by `start`) whose work ends after the
# callable, and an atexit hook, then ends the callable by `end`.
def with_thread(name, end, start=lambda work: threading.Thread(target=work).start()):
    def work():
        time.sleep(0.2)
        sys.stdout.write("child thread: " + name + "\\n")
    def case():
        atexit.register(sys.stdout.write, "child atexit: " + name + "\\n")
        start(work)
        end()
    return case

def daemon(work):
    threading.Thread(target=threading.Event().wait, daemon=True).start()  # never ends
    threading.Thread(target=work).start()

def executor(work):
    concurrent.futures.ThreadPoolExecutor(1).submit(work)  # never shut down

CASES = {
    "exit 4": lambda: sys.exit(4),
    "exit None": lambda: sys.exit(None),
    "exit text": lambda: sys.exit("the child's farewell"),
    "return": lambda: None,
    "raise": lambda: 1 / 0,
    "stdout refuses the flush": refuse_stdout,
    "thread, return": with_thread("thread, return", lambda: None),
    "thread, exit 5": with_thread("thread, exit 5", lambda: sys.exit(5)),
    "thread, raise": with_thread("thread, raise", lambda: 1 / 0),
    "thread and daemon thread": with_thread("thread and daemon thread", lambda: None, daemon),
    "executor": with_thread("executor", lambda: None, executor),
    # The card's thread known to the threading module from here on: a thread
    # it starts is a daemon unless told otherwise, as one that any thread the
    # module did not start starts.
    "known thread, return": with_thread("known thread, return", lambda: None,
                                        lambda work: threading.Thread(target=work, daemon=False).start()),
}
KNOWN = {"known thread, return"}
names = list(CASES)
parent = os.getpid()
children = {}
reported = []

def report(op, input, output, status, user):
    if os.getpid() != parent:
        os._exit(99)  # a report of the parent's delivered in a child
    reported.append(address(input))
    if output is not None:
        nybase.destroyDataset(output)  # a leaf's report: the caller's buffers
    if len(children) == len(names):
        return
    name = names[len(children)]
    if name in KNOWN:
        threading.current_thread()
    pid = os.fork()
    if pid == 0:
        sys.stdout.write("child: " + name + "\\n")  # not flushed: the child's end flushes it
        CASES[name]()
        return
    children[name] = pid

p = Pipeline(1, report_fused=False)
assert nyrt.subscribeStreamReport(p.stream, report, None) == 0
_nysim.holdReports(0, True)  # every input queued before the first report
inputs = p.inputs(len(names) + 1)  # the last child too has a queued report of the parent's after it
for i, o in inputs:
    assert nyrt.runStreamAsync(p.stream, i, o) == 0
_nysim.holdReports(0, False)
status = synchronized(p.stream)
statuses = {name: child_status(pid) for name, pid in children.items()}
once = reported == [address(i) for i, _ in inputs]
print(json.dumps({"synchronized": status, "statuses": statuses, "each report once": once}), flush=True)
"""


THREAD_CASES = ("thread, return", "thread, exit 5", "thread, raise", "thread and daemon thread", "executor",
                "known thread, return")


def test_a_child_forked_in_a_report_callable_ends_as_a_main_program_ends():
    """A callable that forks returns, or raises, in the child on the card's
    thread: the child ends with the status of Python's exit (its standard
    files flushed) instead of going back to the card, which would end it
    with 0. Before the flush it waits for the non-daemon threads it started
    (an executor's too, whether or not the card's thread was known to the
    threading module), not for its daemon threads; its atexit hooks do not
    run."""
    r = run_child(FORK_IN_A_CALLABLE)
    assert r.returncode == 0, r.stderr[-3000:]
    results = json.loads(r.stdout.strip().splitlines()[-1])
    assert results == {
        "synchronized": 0,
        "statuses": {"exit 4": 4, "exit None": 0, "exit text": 1, "return": 0, "raise": 1,
                     "stdout refuses the flush": 120, "thread, return": 0, "thread, exit 5": 5,
                     "thread, raise": 1, "thread and daemon thread": 0, "executor": 0,
                     "known thread, return": 0},
        "each report once": True,
    }
    for name in ("exit 4", "exit None", "exit text", "return", "raise") + THREAD_CASES:
        assert "child: " + name + "\n" in r.stdout
    for name in THREAD_CASES:
        assert "child thread: " + name + "\n" in r.stdout
        assert "child atexit: " + name not in r.stdout
    assert "the child's farewell\n" in r.stderr
    assert "ZeroDivisionError" in r.stderr  # reported as unraisable
    assert "no room for the child's output" in r.stderr


# A program with media channels or a stream forks a helper that only ends:
# its clean-up, by an atexit hook or by the `with` block that the samples
# keep theirs in, ends with sys.exit(5). Each row is one program (a fresh
# interpreter): it sets up what the row names, forks, and in the child
# registers the clean-up and exits; the child writes what each clean-up call
# answered to a pipe, its last step. The parent takes the child's status
# (bounded: "hung" once the tests' patience ran out, the child killed), then
# goes on with what it had and ends it as it would have without the fork.
CLEANUP_IN_A_CHILD = """
import atexit, contextlib, json, os, sys, threading
import numpy as np
import _nysim
from _nystream_pybind11 import nybase, nyrt
from nymedia_support import MediaSim, fixture, nm, stream_of
from nyrt_support import Pipeline, Recorder, child_status, synchronized
from wait_support import PATIENCE_MS, PATIENCE_S, eventually

ROW = {row!r}
media = MediaSim()
EOS = nm.nymediaER_RSLT_WARN_EOS
C, PF = nm.codecType, nm.pixelFormat
answers = []


def answering(name, call, *args):
    # A clean-up step that notes what the call answered.
    return lambda: answers.append([name, call(*args)])


# Every other thread of the parent waits at the fork (for a picture, room,
# a report, the lock): a thread inside an allocation then would leave the
# sanitizers' allocator locked in the child, which waits for it at its next
# one, whatever the kit does. (The rows of a busy thread, below, take that
# chance: their thread waits inside the card's locks most of the time.)

def decoder():
    # H.264 into NV12 device frames, at most 8 waiting or out at once.
    assert nm.systemInitialize() == 0
    p = nm.decChannelParamters()
    p.codecType, p.pixelFormat = C.NYMEDIA_CODEC_DEC_H264, PF.NYMEDIA_PIX_FMT_NV12
    assert nm.createDecoderChannel(p, 0) == 0 and nm.startDecoder(0) == 0


def decoding():
    # The fixture and its end sent, a picture received and out: the worker
    # decodes until every place is taken, and waits for room, mid-stream.
    decoder()
    video = fixture("h264_176x144.264").read_bytes()
    assert nm.sendStreamToDecoder(0, stream_of(np.frombuffer(video, np.uint8)), PATIENCE_MS) == 0
    assert nm.sendStreamToDecoder(0, None, PATIENCE_MS) == 0
    frame = nm.frame()
    assert nm.receiveFrameFromDecoder(0, frame, None, PATIENCE_MS) == 0
    def taken():
        status = nm.decStatus()
        assert nm.getDecoderStatus(0, status) == 0
        return status.bufferedFrames + status.runningFrames
    assert eventually(lambda: taken() == 8)
    return frame


def receive_all(held=None):
    # Receives the pictures up to the end of the stream, releasing each
    # (`held` first); what the releases answered.
    released = [] if held is None else [nm.decReleaseFrame(0, held, 0)]
    while True:
        f = nm.frame()
        rc = nm.receiveFrameFromDecoder(0, f, None, PATIENCE_MS)
        if rc == EOS:
            return released
        assert rc == 0, rc
        released.append(nm.decReleaseFrame(0, f, 0))


def channel_cleanup(destroy, channel, release, held=None):
    # Run in the reverse order: what is held out, the channel, the library.
    steps = [answering("systemUninitialize", nm.systemUninitialize),
             answering(destroy, getattr(nm, destroy), channel)]
    if held is not None:
        steps.append(answering(release, getattr(nm, release), channel, held, 0))
    return steps


def decoder_cleanup(frame=None):
    return channel_cleanup("destroyDecoderChannel", 0, "decReleaseFrame", frame)


def mid_stream():
    frame = decoding()
    def parent():
        released = receive_all(frame)
        return [len(released), sorted(set(released)), nm.destroyDecoderChannel(0)]
    return decoder_cleanup(frame), parent


def idle_at_the_end():
    frame = decoding()
    released = receive_all(frame)
    assert nm.receiveFrameFromDecoder(0, nm.frame(), None, 0) == EOS
    return decoder_cleanup(), lambda: [len(released), nm.destroyDecoderChannel(0)]


def waiting_for_a_picture():
    # Never fed; a receive waits on another thread.
    decoder()
    assert media.decoder_idle(0)
    answer = []
    receiver = threading.Thread(target=lambda: answer.append(nm.receiveFrameFromDecoder(0, nm.frame(), None,
                                                                                        PATIENCE_MS)))
    receiver.start()
    assert eventually(lambda: media.waiting("nymediaReceiveFrameFromDecoder") == 1)
    def parent():
        destroyed = nm.destroyDecoderChannel(0)
        receiver.join()
        return [destroyed, answer]
    return decoder_cleanup(), parent


def encoder_cleanup(unit=None):
    return channel_cleanup("destroyEncoderChannel", 1, "encReleaseStream", unit)


def encoding():
    # An HEVC encoder (libx265 runs threads of its own for it) given three
    # pictures and the end; a coded unit received and out.
    picture = decoding()
    p = nm.encChannelParamters()
    p.codecType, p.outbufNum = C.NYMEDIA_CODEC_ENC_HEVC, 4
    v = p.videoConfig
    v.width, v.height, v.gopSize, v.crf = 176, 144, 3, 18
    v.frameRate.numerator, v.frameRate.denominator = 25, 1
    assert nm.createEncoderChannel(p, 1) == 0 and nm.startEncoder(1) == 0
    for pts in range(3):
        picture.pts = pts
        assert nm.sendFrameToEncoder(1, picture, None, PATIENCE_MS) == 0
    assert nm.sendFrameToEncoder(1, nm.frame(), None, PATIENCE_MS) == 0  # the end
    unit = nm.stream()
    assert nm.receiveStreamFromEncoder(1, unit, PATIENCE_MS) == 0
    def parent():
        released = [nm.encReleaseStream(1, unit, 0)]
        while True:
            s = nm.stream()
            rc = nm.receiveStreamFromEncoder(1, s, PATIENCE_MS)
            if rc == EOS:
                break
            assert rc == 0, rc
            released.append(nm.encReleaseStream(1, s, 0))
        return [released, nm.destroyEncoderChannel(1), nm.decReleaseFrame(0, picture, 0)]
    return encoder_cleanup(unit), parent


def sending_to_a_full_encoder():
    # A JPEG encoder keeps every unit not received; a send waits for room on
    # another thread.
    picture = decoding()
    p = nm.encChannelParamters()
    p.codecType = C.NYMEDIA_CODEC_ENC_JPEG
    p.jpegConfig.codingWidth, p.jpegConfig.codingHeight = 176, 144
    p.jpegConfig.frameType = picture.pixelFormat
    assert nm.createEncoderChannel(p, 1) == 0 and nm.startEncoder(1) == 0
    while nm.sendFrameToEncoder(1, picture, None, 0) == 0:
        pass
    answer = []
    sender = threading.Thread(target=lambda: answer.append(nm.sendFrameToEncoder(1, picture, None, PATIENCE_MS)))
    sender.start()
    assert eventually(lambda: media.waiting("nymediaSendFrameToEncoder") == 1)
    def parent():
        destroyed = nm.destroyEncoderChannel(1)
        sender.join()
        return [destroyed, answer, nm.decReleaseFrame(0, picture, 0)]
    return encoder_cleanup(), parent


def stream_rows(on_report=None):
    p = Pipeline(1, report_fused=False)
    rec = Recorder(p, on_report)
    assert nyrt.subscribeStreamReport(p.stream, rec, None) == 0
    return p, rec


def stream_end(p, rec):
    return [synchronized(p.stream), len(rec.calls), nyrt.destroyOpStream(p.stream), nyrt.destroyOpGraph(p.graph)]


def stream_cleanup(p):
    # Run in the reverse order: the stream, then its graph.
    return [answering("destroyOpGraph", nyrt.destroyOpGraph, p.graph),
            answering("destroyOpStream", nyrt.destroyOpStream, p.stream)]


def reporting():
    # A report callable runs on the card's thread.
    inside, release = threading.Event(), threading.Event()
    p, rec = stream_rows(lambda uid, input, output: (inside.set(), release.wait(PATIENCE_S)))
    (i, o), = p.inputs(1)
    assert nyrt.runStreamAsync(p.stream, i, o) == 0
    assert inside.wait(PATIENCE_S)
    def parent():
        release.set()
        return stream_end(p, rec)
    return stream_cleanup(p), parent


def fed_by_another_thread():
    # A thread feeds the stream and waits for its reports, which the card
    # holds back.
    p, rec = stream_rows()
    pairs = p.inputs(2)
    _nysim.holdReports(0, True)
    answer = []
    def feed():
        for i, o in pairs:
            answer.append(nyrt.runStreamAsync(p.stream, i, o))
            answer.append(nyrt.synchronizeStream(p.stream, PATIENCE_MS))
    feeder = threading.Thread(target=feed)
    feeder.start()
    assert eventually(lambda: _nysim.eventWaiters() == 1 and _nysim.reportAtGate(0))
    def parent():
        _nysim.holdReports(0, False)
        feeder.join()
        return [answer] + stream_end(p, rec)
    return stream_cleanup(p), parent


SITUATIONS = {{"decoding": mid_stream, "idle at the end of its stream": idle_at_the_end,
              "never fed with a receive waiting": waiting_for_a_picture, "encoding": encoding,
              "a send waiting for room": sending_to_a_full_encoder, "a report in progress": reporting,
              "fed by another thread": fed_by_another_thread}}


# A thread of the parent works on the card without end while the main
# thread forks again and again, each child freeing device memory the parent
# made in its clean-up. Every take of a device's lock is held longer, so
# that forks often meet the busy thread inside one (the card counts the
# forks that waited for it): about one fork in two (decoding) or three in
# four (feeding), where the work alone makes it one in twenty-five or eight.
# A child that starts a thread of its own (a decode) is left to the C++
# tests: this sanitizer's allocator is not locked around a fork, and the
# child's new thread waits for good where a thread of the parent held it.
BUSY_FORKS = 20
BUSY_HOLD_US = 2000


def busy(work):
    # Runs work() on a thread over and over until the returned stop() is
    # called, which joins it and answers [rounds done > 0, errors].
    done, errors, stopping = [0], [], threading.Event()
    def loop():
        while not stopping.is_set():
            try:
                work()
            except Exception as e:
                errors.append(repr(e))
                return
            done[0] += 1
    thread = threading.Thread(target=loop)
    thread.start()
    assert eventually(lambda: done[0] > 0 or errors)
    def stop():
        stopping.set()
        thread.join()
        return [done[0] > 0, errors]
    return stop


def decoding_thread():
    # Decodes the fixture into device frames, round after round: a channel
    # made and started, the video and its end sent, every picture received
    # and released, the channel destroyed.
    assert nm.systemInitialize() == 0
    video = np.frombuffer(fixture("h264_176x144.264").read_bytes(), np.uint8)
    p = nm.decChannelParamters()
    p.codecType, p.pixelFormat = C.NYMEDIA_CODEC_DEC_H264, PF.NYMEDIA_PIX_FMT_NV12
    def work():
        assert nm.createDecoderChannel(p, 0) == 0 and nm.startDecoder(0) == 0
        assert nm.sendStreamToDecoder(0, stream_of(video), PATIENCE_MS) == 0
        assert nm.sendStreamToDecoder(0, None, PATIENCE_MS) == 0
        released = receive_all()
        assert len(released) == FRAMES and set(released) == {{0}}, released
        assert nm.destroyDecoderChannel(0) == 0
    return busy(work)


def feeding_thread():
    # Feeds a stream one input at a time: a run, then a synchronisation that
    # waits for its report.
    p, rec = stream_rows()
    (i, o), = p.inputs(1)
    def work():
        assert nyrt.runStreamAsync(p.stream, i, o) == 0
        assert nyrt.synchronizeStream(p.stream, PATIENCE_MS) == 0
    return busy(work)


FRAMES = 12  # pictures of the H.264 fixture
BUSY = {{"a thread decodes into device frames": decoding_thread, "a thread feeds a stream": feeding_thread}}


def busy_row(situation):
    # BUSY_FORKS children, each freeing device memory the parent made, ending
    # by atexit and by `with` in turn; stops at the first that did not end
    # with 5 or whose clean-up answered otherwise.
    _nysim.countDeviceLockForks()
    _nysim.holdDeviceLocks(BUSY_HOLD_US)
    stop = BUSY[situation]()
    forks, first_wrong = 0, None
    for n in range(BUSY_FORKS):
        how = "atexit" if n % 2 == 0 else "with"
        memory = [nybase.malloc(64), nybase.mallocModelInOut(64)]
        steps = [answering("free", nybase.free, memory[0]),
                 answering("freeModelInOut", nybase.freeModelInOut, memory[1])]
        status, said = forked(steps, how)
        assert nybase.free(memory[0]) == 0 and nybase.freeModelInOut(memory[1]) == 0
        forks += 1
        if status != 5 or said != [["freeModelInOut", 0], ["free", 0]]:  # the last registered runs first
            first_wrong = [n + 1, how, status, said]
            break
    _nysim.holdDeviceLocks(0)
    print("forks that met the busy thread inside a device's lock:", _nysim.deviceLockForks(), "of", forks,
          file=sys.stderr)
    return {{"all forked": forks == BUSY_FORKS, "first wrong": first_wrong,
            "met the thread": _nysim.deviceLockForks() > 0, "thread": stop()}}


def child_ends(steps, how, write):
    # In the child: the clean-up registered as `how` says, then sys.exit(5).
    # The answers go to the parent first thing after the last step.
    if how == "atexit":
        atexit.register(write)
        for step in steps:
            atexit.register(step)
        sys.exit(5)
    with contextlib.ExitStack() as undo:
        undo.callback(write)
        for step in steps:
            undo.callback(step)
        sys.exit(5)


def forked(steps, how):
    # Forks a child that ends by child_ends; its status and its answers.
    readable, writable = os.pipe()
    def write():
        os.write(writable, json.dumps(answers).encode())
    pid = os.fork()
    if pid == 0:
        os.close(readable)
        child_ends(steps, how, write)
    os.close(writable)
    status = None
    try:
        status = child_status(pid)  # "hung" (the child killed) past the patience
    finally:
        if status is None:
            os.kill(pid, 9)
    with os.fdopen(readable) as pipe:
        said = pipe.read()
    return status, json.loads(said) if said else None


def in_a_report_callable():
    # The callable forks at its first report, once the program waits for
    # the report; the child's clean-up is a `with` block in the callable,
    # which the child leaves by sys.exit(5).
    got = []
    def fork(uid, input, output):
        if not got:
            assert eventually(lambda: _nysim.eventWaiters() == 1)
            got.append(forked(stream_cleanup(p), "with"))
    p, rec = stream_rows(fork)
    (i, o), = p.inputs(1)
    assert nyrt.runStreamAsync(p.stream, i, o) == 0
    parent = stream_end(p, rec)
    return got[0], parent


situation, how = ROW
if situation in BUSY:
    print(json.dumps(busy_row(situation)), flush=True)
    sys.exit(0)
if situation == "a report callable forks":
    (status, said), parent = in_a_report_callable()
else:
    steps, go_on = SITUATIONS[situation]()
    status, said = forked(steps, how)
    parent = go_on()
print(json.dumps({{"status": status, "answers": said, "parent": parent}}), flush=True)
"""

FRAMES = 12  # pictures of the H.264 fixture
# Row: (situation, clean-up) -> what the parent's goes-on answers.
CHILD_ROWS = {
    ("decoding", "atexit"): [FRAMES, [0], 0],
    ("decoding", "with"): [FRAMES, [0], 0],
    ("idle at the end of its stream", "atexit"): [FRAMES, 0],
    ("idle at the end of its stream", "with"): [FRAMES, 0],
    ("never fed with a receive waiting", "atexit"): [0, [402002]],
    ("never fed with a receive waiting", "with"): [0, [402002]],
    ("encoding", "atexit"): [[0, 0, 0], 0, 0],
    ("encoding", "with"): [[0, 0, 0], 0, 0],
    ("a send waiting for room", "atexit"): [0, [402002], 0],
    ("a send waiting for room", "with"): [0, [402002], 0],
    ("a report in progress", "atexit"): [0, 1, 0, 0],
    ("a report in progress", "with"): [0, 1, 0, 0],
    ("fed by another thread", "atexit"): [[0, 0, 0, 0], 0, 2, 0, 0],
    ("fed by another thread", "with"): [[0, 0, 0, 0], 0, 2, 0, 0],
    ("a report callable forks", "with"): [0, 1, 0, 0],
}
# What the child's clean-up steps are, in the order they run (the last
# registered first).
CHILD_STEPS = {"decoding": ["decReleaseFrame", "destroyDecoderChannel", "systemUninitialize"],
               "encoding": ["encReleaseStream", "destroyEncoderChannel", "systemUninitialize"],
               "a send waiting for room": ["destroyEncoderChannel", "systemUninitialize"],
               "idle at the end of its stream": ["destroyDecoderChannel", "systemUninitialize"],
               "never fed with a receive waiting": ["destroyDecoderChannel", "systemUninitialize"]}


@pytest.mark.parametrize("row", list(CHILD_ROWS), ids=[", ".join(row) for row in CHILD_ROWS])
def test_a_forked_child_ends_with_its_own_status_whatever_it_inherited(row):
    """A child forked from a program with a decoder or encoder channel at
    work or idle, or with a stream whose report is in progress or that
    another thread feeds, ends with its own status (5) when its clean-up
    (an atexit hook or a `with` block) destroys them: each clean-up call
    answers 0 at once, touching nothing of the parent's (whose threads the
    child does not have), and the parent goes on and ends what it made as
    it would have without the fork."""
    r = run_child(CLEANUP_IN_A_CHILD.format(row=row))
    assert r.returncode == 0, r.stderr[-3000:]
    result = json.loads(r.stdout.strip().splitlines()[-1])
    steps = CHILD_STEPS.get(row[0], ["destroyOpStream", "destroyOpGraph"])
    assert result == {"status": 5, "answers": [[step, 0] for step in steps], "parent": CHILD_ROWS[row]}


# clang 14's AddressSanitizer does not lock its allocator around a fork: a
# child forked while a thread of the parent was inside it waits for good at
# its own next allocation or free (the interpreter's finalisation, say),
# whatever the kit does. The decoder's worker allocates all the time outside
# the card's locks, so that row runs where the allocator is glibc's: CI runs
# its entry in the release tree too.
UNDER_ASAN = hasattr(ctypes.CDLL(None), "__asan_init")
BUSY_ROWS = [pytest.param(("a thread decodes into device frames", "free and freeModelInOut"),
                          marks=pytest.mark.skipif(UNDER_ASAN, reason="the sanitizer's allocator is not fork-safe"),
                          id="a thread decodes into device frames, free and freeModelInOut"),
             pytest.param(("a thread feeds a stream", "free and freeModelInOut"),
                          id="a thread feeds a stream, free and freeModelInOut")]


@pytest.mark.parametrize("row", BUSY_ROWS)
def test_a_forked_child_ends_with_its_own_status_whatever_a_busy_thread_did_with_the_card(row):
    """A child forked while another thread of the parent decodes into device
    frames or feeds a stream ends with its own status (5), its clean-up (an
    atexit hook or a `with` block, in turn) answering at once: the frees of
    device memory the parent made (`free`, `freeModelInOut`). Many forks per
    row, each child's end bounded ("hung" past the tests' patience), some of
    them met the busy thread inside a device's lock; the thread went on
    without error."""
    r = run_child(CLEANUP_IN_A_CHILD.format(row=row))
    assert r.returncode == 0, r.stderr[-3000:]
    result = json.loads(r.stdout.strip().splitlines()[-1])
    assert result == {"all forked": True, "first wrong": None, "met the thread": True, "thread": [True, []]}
