"""nymedia encoder: YUV pictures encoded into H.264, HEVC and JPEG and decoded
back on the simulated card; the records the library receives."""
import struct

import numpy as np
import pytest

from nymedia_support import (ENC_PARAMS, EXTENDED, H, USER_DATA, W, channel_enders, ender_ids,  # noqa: F401
                             ender_wakes, fixture, media, nm, receive_frame, send_stream, stream_of, timely_call,
                             waiting_call)
from wait_support import PATIENCE_MS, timely

EOS, MORE = nm.nymediaER_RSLT_WARN_EOS, nm.nymediaER_RSLT_WARN_MORE_DATA
C, PF = nm.codecType, nm.pixelFormat
HOST = nm.decOutputOptions()
HOST.memoryType = nm.memoryType.NYMEDIA_MEM_HOST


def decode(codec, units, channel, options=HOST, keep=False):
    """Decodes the units on a decoder channel into planar 4:2:0 frames; the
    frames are released unless `keep`."""
    p = nm.decChannelParamters()
    p.codecType = codec
    p.pixelFormat = PF.NYMEDIA_PIX_FMT_YUV420P
    p.extraBufferNumber = 8
    assert nm.createDecoderChannel(p, channel) == 0 and nm.startDecoder(channel) == 0
    for unit in units:
        assert send_stream(channel, stream_of(np.frombuffer(unit, np.uint8))) == 0
    assert send_stream(channel, None) == 0
    frames = []
    while True:
        f = nm.frame()
        rc = receive_frame(channel, f, options)
        if rc == EOS:
            break
        assert rc == 0
        frames.append(f)
    if not keep:
        pictures = [bytes(memoryview(f)) for f in frames]
        for f in frames:
            assert nm.decReleaseFrame(channel, f, 0) == 0
        return pictures
    return frames


def source_frames(options=HOST):
    """Five YUV 4:2:0 pictures as library frames: the decoded H.264 fixture
    (host frames by default, device frames with options None)."""
    frames = decode(C.NYMEDIA_CODEC_DEC_H264, [fixture("h264_176x144.264").read_bytes()], 8, options, keep=True)
    return frames[:5]


def psnr(a, b):
    a = np.frombuffer(a, np.uint8).astype(np.float64)
    b = np.frombuffer(b, np.uint8).astype(np.float64)
    mse = np.mean((a - b) ** 2)
    return 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def video_params(codec):
    p = nm.encChannelParamters()
    p.codecType = codec
    p.outbufNum = 4
    v = p.videoConfig
    v.width, v.height, v.gopSize, v.crf = W, H, 3, 18
    v.frameRate.numerator, v.frameRate.denominator = 25, 1
    return p


def receive_units(channel):
    """The coded units (bytes) the channel hands out up to the end of the
    stream and their pts, each released. Each is there when received (a send encodes),
    so its receive ends at once; one that runs to its time-out hands out the
    unit (or the end) all the same, and fails the test where it took WAKE_S."""
    units, pts = [], []
    while True:
        s = nm.stream()
        rc = timely(f"receiveStreamFromEncoder on channel {channel}", nm.receiveStreamFromEncoder, channel, s,
                    PATIENCE_MS)
        if rc == EOS:
            return units, pts
        assert rc == 0
        units.append(bytes(memoryview(s)))
        pts.append(s.pts)
        assert nm.encReleaseStream(channel, s, 0) == 0


@pytest.mark.parametrize("codec,decoder", [(C.NYMEDIA_CODEC_ENC_H264, C.NYMEDIA_CODEC_DEC_H264),
                                           (C.NYMEDIA_CODEC_ENC_HEVC, C.NYMEDIA_CODEC_DEC_HEVC)],
                         ids=["H264", "HEVC"])
def test_video_round_trip(media, codec, decoder):
    frames = source_frames()
    pictures = [bytes(memoryview(f)) for f in frames]
    assert nm.createEncoderChannel(video_params(codec), 0) == 0
    assert nm.startEncoder(0) == 0
    for i, f in enumerate(frames):
        f.pts = 50 + i
        assert nm.sendFrameToEncoder(0, f, None, 1000) == 0
    assert nm.sendFrameToEncoder(0, nm.frame(), None, 1000) == 0  # dataSize 0: the end
    units, pts = receive_units(0)
    assert sorted(pts) == [50, 51, 52, 53, 54]
    assert nm.receiveStreamFromEncoder(0, nm.stream(), 0) == EOS
    back = decode(decoder, units, 1)
    assert len(back) == 5
    for a, b in zip(pictures, back):
        assert psnr(a, b) >= 35
    assert media.live_streams() == 0


def test_jpeg_round_trip_from_device_frames(media):
    frames = source_frames(options=None)  # device frames
    p = nm.encChannelParamters()
    p.codecType = C.NYMEDIA_CODEC_ENC_JPEG
    p.jpegConfig.codingWidth, p.jpegConfig.codingHeight = W, H
    p.jpegConfig.frameType = PF.NYMEDIA_PIX_FMT_YUV420P
    assert nm.createEncoderChannel(p, 2) == 0
    s = nm.stream()
    assert nm.jpegSyncEncoder(2, frames[0], s, None, 1000) == 0
    jpeg = bytes(memoryview(s))
    assert jpeg[:2] == b"\xff\xd8" and jpeg[6:10] == b"JFIF"
    assert nm.encReleaseStream(2, s, 0) == 0
    assert nm.encReleaseStream(2, s, 0) == 402007  # released already
    assert nm.transferFrameFromDecoder(8, frames[0], False) == 0
    [back] = decode(C.NYMEDIA_CODEC_DEC_JPEG, [jpeg], 3)
    assert psnr(bytes(memoryview(frames[0])), back) >= 35
    # Through the channel: at most outbufNum (0: two) streams out unreleased.
    assert nm.startEncoder(2) == 0
    for f in frames[1:4]:
        assert nm.sendFrameToEncoder(2, f, None, 1000) == 0
    a, b, c = nm.stream(), nm.stream(), nm.stream()
    assert nm.receiveStreamFromEncoder(2, a, 0) == 0 and nm.receiveStreamFromEncoder(2, b, 0) == 0
    assert nm.receiveStreamFromEncoder(2, c, 0) == MORE
    assert nm.encReleaseStream(2, a, 0) == 0
    assert nm.receiveStreamFromEncoder(2, c, 0) == 0
    with pytest.raises(TypeError):
        nm.sendFrameToEncoder(2, None, None, 0)


def test_records_the_library_receives(media):
    p = nm.encChannelParamters()
    assert p.codecType == C.NYMEDIA_CODEC_DEC_JPEG  # untouched: the video configuration goes
    p.videoConfig.width = 7
    assert nm.createEncoderChannel(p, 0) == 402005
    seen = media.last_record("nymediaCreateEncoderChannel", ENC_PARAMS)
    assert struct.unpack_from("<I", seen, 16 + 8)[0] == 7  # videoConfig.width in the union
    p.codecType = C.NYMEDIA_CODEC_ENC_JPEG
    p.jpegConfig.codingWidth, p.jpegConfig.codingHeight = W, H
    for text, length in [("", 1), ("abc", 4)]:
        p.jpegConfig.userData = text
        assert nm.createEncoderChannel(p, 1) == 0
        seen = media.last_record("nymediaCreateEncoderChannel", ENC_PARAMS)
        assert struct.unpack_from("<I", seen, 16 + 12)[0] == length  # jpegConfig.userDataLen
        assert media.last_record("nymediaCreateEncoderChannel", USER_DATA) == text.encode() + b"\0"
        assert nm.destroyEncoderChannel(1) == 0

    [frame] = source_frames()[:1]
    assert nm.createEncoderChannel(p, 1) == 0
    s = nm.stream()
    assert nm.jpegSyncEncoder(1, frame, s, None, 5) == 0
    assert media.last_record("nymediaJpegSyncEncoder", EXTENDED) is None
    assert nm.encReleaseStream(1, s, 0) == 0
    ext = nm.encExtendedParams()
    ext.forceIDR, ext.updateBitRate, ext.resetStream = 1, 2, 3
    rois = []
    for i in range(10):
        r = nm.encPictureROI()
        r.qpValue = -i
        r.area.top = i
        rois.append(r)
    ext.roi = rois
    assert nm.jpegSyncEncoder(1, frame, s, ext, 5) == 0
    raw = media.last_record("nymediaJpegSyncEncoder", EXTENDED)
    assert struct.unpack_from("<I", raw, 0)[0] == 1
    slots = [struct.unpack_from("<IIIIIIi", raw, 8 + 28 * i) for i in range(8)]
    assert [(slot[1], slot[6]) for slot in slots] == [(i, -i) for i in range(8)]  # the first eight
    assert struct.unpack_from("<II", raw, 232) == (2, 3)
    assert nm.encReleaseStream(1, s, 0) == 0
    with pytest.raises(TypeError):
        nm.createEncoderChannel(None, 3)


def start_jpeg_encoder(channel, frame):
    """Starts JPEG encoder channel `channel` for frames like `frame` (at most
    two coded units out at once)."""
    p = nm.encChannelParamters()
    p.codecType = C.NYMEDIA_CODEC_ENC_JPEG
    p.jpegConfig.codingWidth, p.jpegConfig.codingHeight = W, H
    p.jpegConfig.frameType = frame.pixelFormat
    assert nm.createEncoderChannel(p, channel) == 0 and nm.startEncoder(channel) == 0


def _receive_a_unit(channel):
    s = nm.stream()
    assert timely("receiveStreamFromEncoder", nm.receiveStreamFromEncoder, channel, s, PATIENCE_MS) == 0
    assert nm.encReleaseStream(channel, s, 0) == 0


SEND_ENDERS = [("unit received", _receive_a_unit, {0}),
               ("reset", timely_call("the reset", nm.resetEncoder), {0})] + \
    channel_enders(nm.stopEncoder, nm.destroyEncoderChannel)


@pytest.mark.parametrize("ender", SEND_ENDERS, ids=ender_ids(SEND_ENDERS))
def test_send_to_a_full_encoder_wakes(media, ender):
    """A send waiting in a thread for room (the channel keeps every coded
    unit not received, up to its limit), with the interpreter lock released,
    ends within WAKE_S of what ends its wait: a unit received, a reset (which
    drops them), the channel's stop or destroy, the library's
    uninitialisation. One that missed its wake-up would answer busy at its
    time-out."""
    [frame] = source_frames()[:1]
    start_jpeg_encoder(0, frame)
    kept = 0
    while nm.sendFrameToEncoder(0, frame, None, 0) == 0:  # 402009 (busy) once full
        kept += 1
        assert kept <= 4096, "the channel keeps every unit"
    thread, answer = waiting_call(media, "nymediaSendFrameToEncoder", nm.sendFrameToEncoder, 0, frame, None,
                                  PATIENCE_MS)
    ender_wakes("sendFrameToEncoder", 0, ender, thread, answer)


def _send_frame(frame):
    def end(channel):
        assert nm.sendFrameToEncoder(channel, frame, None, 0) == 0
    return end


def _end_stream(channel):
    assert nm.sendFrameToEncoder(channel, nm.frame(), None, 0) == 0  # dataSize 0: the end


def _release(units):
    def end(channel):
        assert nm.encReleaseStream(channel, units[0], 0) == 0
    return end


@pytest.mark.parametrize("name", ["frame sent", "end of stream", "unit released", "stop", "destroy", "uninitialize"])
def test_blocked_encoder_receive_wakes(media, name):
    """A receive waiting in a thread for a coded unit, with the interpreter
    lock released, ends within WAKE_S of what ends its wait: a frame sent
    (whose unit it gets), the end of the stream, the release of a unit out
    where as many as the channel hands out are out, the channel's stop or
    destroy, the library's uninitialisation. One that missed its wake-up
    would answer the same at its time-out."""
    [frame] = source_frames()[:1]
    frame.pts = 5
    units = [nm.stream(), nm.stream()]
    enders = {e[0]: e for e in [("frame sent", _send_frame(frame), {0}), ("end of stream", _end_stream, {EOS}),
                                ("unit released", _release(units), {0})] +
              channel_enders(nm.stopEncoder, nm.destroyEncoderChannel)}
    start_jpeg_encoder(0, frame)
    if name == "unit released":  # two units out, one more coded
        for _ in range(3):
            assert nm.sendFrameToEncoder(0, frame, None, 0) == 0
        for unit in units:
            assert timely("receiveStreamFromEncoder", nm.receiveStreamFromEncoder, 0, unit, PATIENCE_MS) == 0
    s = nm.stream()
    thread, answer = waiting_call(media, "nymediaReceiveStreamFromEncoder", nm.receiveStreamFromEncoder, 0, s,
                                  PATIENCE_MS)
    if ender_wakes("receiveStreamFromEncoder", 0, enders[name], thread, answer) == 0:
        assert s.pts == 5
        assert nm.encReleaseStream(0, s, 0) == 0
