"""Cases that never end, for test_case_bounds.py, which runs each in a pytest
of its own under a short bound (not collected with the suite: the file's name
does not start with test_)."""
import ctypes
import time

import _nystream_pybind11 as m
from nymedia_support import media  # noqa: F401 (a fixture)

nm = m.nymedia
HOUR_MS = 3_600_000


def test_hangs_in_python():
    while True:
        time.sleep(0.01)


def test_hangs_inside_a_call_of_the_kit(media):  # noqa: F811
    # A receive on a running channel that is sent nothing: it waits an hour,
    # with the interpreter lock released.
    p = nm.decChannelParamters()
    p.codecType = nm.codecType.NYMEDIA_CODEC_DEC_JPEG
    p.pixelFormat = nm.pixelFormat.NYMEDIA_PIX_FMT_NV12
    assert nm.createDecoderChannel(p, 0) == 0
    assert nm.startDecoder(0) == 0
    nm.receiveFrameFromDecoder(0, nm.frame(), None, HOUR_MS)


def test_hangs_holding_the_interpreter_lock():
    # A C call through ctypes.PyDLL keeps the interpreter lock, as a call of
    # the kit that waits without releasing it would.
    ctypes.PyDLL(None).sleep(3600)
