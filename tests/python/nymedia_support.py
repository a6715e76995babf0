"""Shared pieces of the media tests: the media library's test control
(nymedia_sim.h through ctypes), a fixture that starts each test with a fresh
media library, the committed media fixtures and their reference digests, and
the decoder's sends and receives (send_stream, receive_frame: bounded from
what they wait for)."""
import ctypes
import hashlib
from pathlib import Path

import pytest

import _nystream_pybind11 as m
from conftest import control_library
from wait_support import PATIENCE_MS, timely

nm = m.nymedia
FIXTURES = Path(__file__).resolve().parent / "fixtures" / "media"
W, H = 176, 144

_lib = control_library("nymedia")
_lib.nymediaSimFailCall.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
_lib.nymediaSimSetNullVersion.argtypes = [ctypes.c_int]
_lib.nymediaSimSetPitchAlignment.argtypes = [ctypes.c_uint32]
_lib.nymediaSimCallCount.argtypes = [ctypes.c_char_p]
_lib.nymediaSimCallCount.restype = ctypes.c_int64
_lib.nymediaSimLastArgs.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint64), ctypes.c_uint32]
_lib.nymediaSimLastRecord.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_uint32]
_lib.nymediaSimLastRecord.restype = ctypes.c_int64
_lib.nymediaSimLiveFrames.restype = ctypes.c_uint32
_lib.nymediaSimLiveStreams.restype = ctypes.c_uint32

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
