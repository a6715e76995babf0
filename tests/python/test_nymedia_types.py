"""nymedia: enumerations, records, frames and streams with their buffers,
system calls."""
import numpy as np
import pytest

from nymedia_support import media, nm  # noqa: F401  (media is a fixture)


def test_enumerations_and_aliases():
    assert int(nm.codecType.NYMEDIA_CODEC_ENC_JPEG) == 100
    assert not hasattr(nm, "NYMEDIA_CODEC_ENC_JPEG")
    assert nm.codecType(101) == nm.codecType.NYMEDIA_CODEC_ENC_H264
    assert nm.videoProfile(0).name == "NYMEDIA_VIDEO_PRFL_HEVC_MAIN"
    assert nm.videoProfile.NYMEDIA_VIDEO_PRFL_AV1_MAIN == nm.videoProfile.NYMEDIA_VIDEO_PRFL_HEVC_MAIN
    assert nm.videoLevel.NYMEDIA_VIDEO_LVL_H264_3.name == "NYMEDIA_VIDEO_LVL_HEVC_1"
    assert int(nm.videoLevel.NYMEDIA_VIDEO_LVL_H264_1_b) == 99
    assert int(nm.pixelFormat.NYMEDIA_PIX_FMT_NONE) == -1
    assert len(nm.pixelFormat.__members__) == 27
    assert (nm.nymediaER_RSLT_ERR_START, nm.nymediaER_RSLT_WARN_MORE_DATA, nm.nymediaER_RSLT_WARN_EOS) == \
        (402000, 401001, 401002)
    assert nm.NYMEDIA_ENC_DEFAULT_PAR == 4294967295
    assert nm.NYMEDIA_DEC_MAX_STREAM_BUFFER_SIZE == 16777216


def test_record_defaults_and_conversions():
    r = nm.rational()
    assert (r.numerator, r.denominator) == (0, 0)
    with pytest.raises(TypeError):
        r.numerator = -1
    with pytest.raises(AttributeError):
        nm.cropInfo().width = 1
    d = nm.decChannelParamters()
    assert (d.codecType, d.decodeMode, d.pixelFormat, d.extraBufferNumber) == \
        (nm.codecType.NYMEDIA_CODEC_DEC_JPEG, nm.decodeMode.NYMEDIA_DEC_NORMAL,
         nm.pixelFormat.NYMEDIA_PIX_FMT_YUV420P, 0)
    with pytest.raises(TypeError):
        d.pixelFormat = 12  # an int is no enumeration member
    v = nm.encVideoConfiguration()
    v.crf = -1
    with pytest.raises(TypeError):
        v.cqp = -1
    p = nm.encChannelParamters()
    p.videoConfig.width = 320  # a sub-record refers into its owner
    assert p.videoConfig.width == 320
    p.videoConfig.frameRate.numerator = 30
    assert p.videoConfig.frameRate.numerator == 30
    e = nm.encExtendedParams()
    e.roi = [nm.encPictureROI()]
    e.roi[0].qpValue = 5  # a list read is a new list
    assert e.roi[0].qpValue == 0
    assert nm.encExternalSEI().payloadData is None
    assert e.roiMap.roiMapDeltaQp is None
    e.roiMap.roiMapDeltaQp = None
    with pytest.raises(TypeError):
        e.roiMap.roiMapDeltaQp = 3


def test_new_frame_and_stream():
    f = nm.frame()
    assert (f.data, f.busAddress, f.stride) == ([], [], [])
    assert f.memoryType == nm.memoryType.NYMEDIA_MEM_DEVICE
    assert nm.getHandleFromFrame(f) is None
    with pytest.raises(RuntimeError, match="^Only support frame on the host, please transfer to the host.$"):
        memoryview(f)
    s = nm.stream()
    assert (s.stream, s.pts) == (None, 0)
    s.pts = -1
    assert s.pts == -1
    assert bytes(s) == b""


def test_stream_data_and_buffer():
    a = np.arange(10, dtype=np.uint8)
    s = nm.stream()
    nm.setStreamData(s, a)
    view = memoryview(s)
    assert bytes(view) == bytes(range(10))
    view[0] = 99  # a private copy
    assert a[0] == 0
    # A cast copy stays alive in the stream: its bytes survive the caller.
    nm.setStreamData(s, [5, 6, 7])
    import gc
    gc.collect()
    assert bytes(s) == b"\x05\x06\x07"
    nm.setStreamData(s, np.zeros(0, np.uint8))
    assert bytes(s) == b""
    with pytest.raises(TypeError):
        nm.setStreamData(None, a)


def test_system_calls(media):
    text = nm.getVersion()
    assert "nymedia" in text
    media.null_version(True)
    assert nm.getVersion() is None
    media.fail("nymediaGetVersion", 402005)
    with pytest.raises(RuntimeError, match="^get version error, ret: 402005.$"):
        nm.getVersion()
    assert nm.getDecoderAvailableChannels() == 32
    media.fail("nymediaGetDecoderAvailableChannels", 402099)
    with pytest.raises(RuntimeError, match="^get decoder avaliable channels error, ret: 402099.$"):
        nm.getDecoderAvailableChannels()
    media.fail("nymediaGetEncoderAvailableChannels", 402098)
    with pytest.raises(RuntimeError, match="^get encoder available channels, ret: 402098.$"):
        nm.getEncoderAvailableChannels()
    assert nm.systemUninitialize() == 0
    assert nm.systemUninitialize() == 402008  # not initialised


def test_docstrings():
    assert nm.createDecoderChannel.__doc__.endswith("Create an decoder channel.\n")
    assert nm.createEncoderChannel.__doc__.endswith("Create an decoder channel.\n")
    assert nm.jpegSyncDecoder.__doc__.endswith("Send Jepg stream to decoder to decode, a sync api.\n")


@pytest.mark.parametrize("size", [2**32, 2**32 + 10])
def test_stream_data_past_the_size_field_raises(tmp_path, size):
    """An array whose byte count does not fit the stream's 32-bit size is
    refused (a 4 GiB array would become an empty stream, the end of the
    stream to a decoder); the stream keeps what it held. The arrays map
    sparse files, so nothing of their size is allocated."""
    path = tmp_path / "big"
    with open(path, "wb") as f:
        f.truncate(size)
    big = np.memmap(path, np.uint8, "r", shape=(size,))
    s = nm.stream()
    nm.setStreamData(s, np.arange(10, dtype=np.uint8))
    with pytest.raises(OverflowError, match=f"^stream data of {size} bytes does not fit a stream"):
        nm.setStreamData(s, big)
    assert bytes(memoryview(s)) == bytes(range(10))
    del big
