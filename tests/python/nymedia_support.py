"""Shared pieces of the media tests: the media library's test control
(nymedia_sim.h through ctypes), a fixture that starts each test with a fresh
media library, the committed media fixtures and their reference digests, and
the decoder's sends and receives (send_stream, receive_frame: bounded from
what they wait for), and calls that wait on another thread with what ends
their wait (waiting_call, channel_enders, ender_wakes)."""
import ctypes
import hashlib
import threading
from pathlib import Path

import pytest

import _nystream_pybind11 as m
from conftest import control_library
from wait_support import PATIENCE_MS, eventually, timely, woken

nm = m.nymedia
FIXTURES = Path(__file__).resolve().parent / "fixtures" / "media"
W, H = 176, 144

_lib = control_library("nymedia")
_lib.nymediaSimFailCall.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
_lib.nymediaSimSetNullVersion.argtypes = [ctypes.c_int]
_lib.nymediaSimSetPitchAlignment.argtypes = [ctypes.c_uint32]
_lib.nymediaSimCallCount.argtypes = [ctypes.c_char_p]
_lib.nymediaSimCallCount.restype = ctypes.c_int64
_lib.nymediaSimWaitingCalls.argtypes = [ctypes.c_char_p]
_lib.nymediaSimWaitingCalls.restype = ctypes.c_int64
_lib.nymediaSimLastArgs.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint64), ctypes.c_uint32]
_lib.nymediaSimLastRecord.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_uint32]
_lib.nymediaSimLastRecord.restype = ctypes.c_int64
_lib.nymediaSimLiveFrames.restype = ctypes.c_uint32
_lib.nymediaSimLiveStreams.restype = ctypes.c_uint32
_lib.nymediaSimWaitDecoderIdle.argtypes = [ctypes.c_uint32, ctypes.c_uint32]

# Record kinds of nymediaSimLastRecord.
FRAME, STREAM, EXTENDED, DEC_PARAMS, ENC_PARAMS, OUTPUT_OPTIONS, USER_DATA = range(7)


class MediaSim:
    """The test control, one method per call."""

    def fail(self, function, status):
        assert _lib.nymediaSimFailCall(function.encode(), status) == 0

    def null_version(self, on):
        _lib.nymediaSimSetNullVersion(1 if on else 0)

    def pitch_alignment(self, alignment):
        assert _lib.nymediaSimSetPitchAlignment(alignment) == 0

    def count(self, function):
        return _lib.nymediaSimCallCount(function.encode())

    def waiting(self, function):
        """Calls of the library function that wait in a channel now."""
        return _lib.nymediaSimWaitingCalls(function.encode())

    def last_args(self, function):
        args = (ctypes.c_uint64 * 8)()
        n = _lib.nymediaSimLastArgs(function.encode(), args, 8)
        assert n >= 0, f"{function} was not called"
        return list(args[:n])

    def last_record(self, function, kind, size=4096):
        """Bytes of the record the last call got, or None for a null pointer."""
        buf = ctypes.create_string_buffer(size)
        n = _lib.nymediaSimLastRecord(function.encode(), kind, buf, size)
        assert n >= 0, f"{function} was not called"
        return None if n == 0 else buf.raw[:n]

    def live_frames(self):
        return _lib.nymediaSimLiveFrames()

    def live_streams(self):
        return _lib.nymediaSimLiveStreams()

    def decoder_idle(self, channel):
        """Whether the decoder channel's worker took every byte sent and
        waits for more, or reached the end of the stream (waits up to
        PATIENCE_MS for it)."""
        return _lib.nymediaSimWaitDecoderIdle(channel, PATIENCE_MS) == 0


@pytest.fixture
def media(sim):
    """The media library initialised on a fresh card; nothing is left over."""
    _lib.nymediaSimReset()
    assert nm.systemInitialize() == 0
    yield MediaSim()
    _lib.nymediaSimReset()


def fixture(name):
    return FIXTURES / name


def framemd5(name):
    """Digests of ffmpeg's framemd5 file, in order."""
    lines = fixture(name).read_text().splitlines()
    return [line.split(",")[-1].strip() for line in lines if line and not line.startswith("#")]


def md5(data):
    return hashlib.md5(bytes(data)).hexdigest()


def stream_of(array):
    s = nm.stream()
    nm.setStreamData(s, array)
    return s


def send_stream(channel, stream):
    """Sends `stream` (None: the end of the stream) to the decoder channel,
    waiting for room in its queue as long as the worker needs (up to
    PATIENCE_MS); the status. A send that finds room only at its time-out
    still succeeds: it fails the test where it took WAKE_S."""
    return timely(f"sendStreamToDecoder on channel {channel}", nm.sendStreamToDecoder, channel, stream,
                  PATIENCE_MS)


def receive_frame(channel, frame, options=None):
    """Receives the channel's next picture into `frame`, waiting for it (or
    the end of the stream) as long as the worker needs (up to PATIENCE_MS);
    the status. A receive hands out a picture that came while it slept to
    its time-out: it fails the test where it took WAKE_S."""
    return timely(f"receiveFrameFromDecoder on channel {channel}", nm.receiveFrameFromDecoder, channel, frame,
                  options, PATIENCE_MS)


def decoded_frames(channel=0):
    """The frames the channel delivers up to the end of the stream, each
    received by receive_frame; the caller releases them."""
    while True:
        f = nm.frame()
        rc = receive_frame(channel, f)
        if rc == nm.nymediaER_RSLT_WARN_EOS:
            return
        assert rc == 0
        yield f


def decoded_digests(channel=0):
    """Digests of the pictures the channel delivers up to the end of the
    stream, each transferred to the host and released."""
    digests = []
    for f in decoded_frames(channel):
        assert nm.transferFrameFromDecoder(channel, f, True) == 0
        digests.append(md5(memoryview(f)))
        assert nm.decReleaseFrame(channel, f, 0) == 0
    return digests


def nal_units(data):
    """Annex-B units of a byte string, each with its start code."""
    starts = []
    i = data.find(b"\x00\x00\x01")
    while i >= 0:
        starts.append(i - 1 if i > 0 and data[i - 1] == 0 else i)
        i = data.find(b"\x00\x00\x01", i + 3)
    return [data[a:b] for a, b in zip(starts, starts[1:] + [len(data)])]


# ---- calls waiting on another thread ----
#
# A call that waits in its channel (a send for room, a receive for a picture
# or a coded unit) ends within WAKE_S of what ends its wait: its event, or a
# stop, reset or destroy of the channel or the library's uninitialisation.
# A test starts the call in a thread, sees it wait, makes the ender come and
# takes the call's answer (woken).

BAD_CHANNEL, WRONG_STATE = 402002, 402004


def waiting_call(media, function, call, *args):
    """Starts call(*args) (a waiting call of the library, PATIENCE_MS its
    time-out; the interpreter lock released while it waits) in a thread; the
    thread and the list that gets its answer, once the call waits in its
    channel (media.waiting(function) one up), so that whatever comes next
    finds it waiting."""
    before = media.waiting(function)
    answer = []
    thread = threading.Thread(target=lambda: answer.append(call(*args)), daemon=True)
    thread.start()
    eventually(lambda: media.waiting(function) == before + 1 or not thread.is_alive())
    assert media.waiting(function) == before + 1, f"{function} did not wait (answered {answer})"
    return thread, answer


def timely_call(what, call):
    """An ender that makes call(channel) (a stop, reset or destroy), which
    must answer 0 within WAKE_S (a decoder's joins its worker, which waits
    too)."""
    def end(channel):
        assert timely(f"{what} of channel {channel}", call, channel) == 0
    return end


def _uninitialize(channel):
    assert timely("systemUninitialize", nm.systemUninitialize) == 0
    assert nm.systemInitialize() == 0


def channel_enders(stop, destroy):
    """The enders of every waiting call of a channel, as (name, end(channel),
    answers): its stop and destroy (`stop`, `destroy`: the direction's calls)
    and the library's uninitialisation, which destroys every channel (the
    library is initialised again at once)."""
    return [("stop", timely_call("the stop", stop), {WRONG_STATE}),
            ("destroy", timely_call("the destroy", destroy), {BAD_CHANNEL}),
            ("uninitialize", _uninitialize, {BAD_CHANNEL})]


def ender_ids(enders):
    return [e[0] for e in enders]


def ender_wakes(call, channel, ender, thread, answer):
    """Makes the ender come for the call waiting in `thread`; its answer,
    which must be one of the ender's, within WAKE_S."""
    name, end, answers = ender
    end(channel)
    woken(f"{call} waiting until {name}", thread)
    assert answer and answer[0] in answers, f"{call} ended by {name} answered {answer}"
    return answer[0]
