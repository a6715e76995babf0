"""nymedia decoder: the committed H.264, HEVC and JPEG fixtures decoded on the
simulated card, frames read back, channel states and limits."""
import numpy as np
import pytest

import _nystream_pybind11 as m
from nymedia_support import (WRONG_STATE, H, W, channel_enders, decoded_digests, decoded_frames,  # noqa: F401
                             ender_ids, ender_wakes, fixture, framemd5, md5, media, nal_units, nm, receive_frame,
                             send_stream, stream_of, timely_call, waiting_call)
from wait_support import PATIENCE_MS, eventually

nb = m.nybase
EOS, MORE = nm.nymediaER_RSLT_WARN_EOS, nm.nymediaER_RSLT_WARN_MORE_DATA
C, PF = nm.codecType, nm.pixelFormat

FIXTURES = [("h264_176x144.264", C.NYMEDIA_CODEC_DEC_H264), ("hevc_176x144.265", C.NYMEDIA_CODEC_DEC_HEVC),
            ("jpeg420.jpg", C.NYMEDIA_CODEC_DEC_JPEG), ("jpeg444.jpg", C.NYMEDIA_CODEC_DEC_JPEG),
            ("jpeggray.jpg", C.NYMEDIA_CODEC_DEC_JPEG), ("jpegprog.jpg", C.NYMEDIA_CODEC_DEC_JPEG),
            # B pictures and no VUI: no reordering hint in the stream
            ("h264_bpyramid_novui_64x48.264", C.NYMEDIA_CODEC_DEC_H264),
            # FF D9 inside the quantisation table, the restart interval, a comment
            ("jpegq6.jpg", C.NYMEDIA_CODEC_DEC_JPEG), ("jpegdri.jpg", C.NYMEDIA_CODEC_DEC_JPEG),
            ("jpegcom.jpg", C.NYMEDIA_CODEC_DEC_JPEG)]
FORMATS = {"nv12": PF.NYMEDIA_PIX_FMT_NV12, "yuv420p": PF.NYMEDIA_PIX_FMT_YUV420P}


def open_channel(codec, fmt, channel=0, extra=0):
    p = nm.decChannelParamters()
    p.codecType = codec
    p.pixelFormat = fmt
    p.extraBufferNumber = extra
    assert nm.createDecoderChannel(p, channel) == 0
    assert nm.startDecoder(channel) == 0


def send(channel, data, per_unit, video):
    """Sends the bytes, one NAL unit per send or all at once (pts = index),
    then the end of the stream. A send waits for room in the channel's queue
    as long as the worker needs (send_stream)."""
    pieces = nal_units(data) if per_unit and video else [data]
    for pts, piece in enumerate(pieces):
        s = stream_of(np.frombuffer(piece, np.uint8))
        s.pts = pts
        assert send_stream(channel, s) == 0
    assert send_stream(channel, None) == 0


CASES = [(name, codec, fmt, per_unit) for name, codec in FIXTURES for fmt in sorted(FORMATS)
         for per_unit in ([True, False] if codec != C.NYMEDIA_CODEC_DEC_JPEG else [False])]


@pytest.mark.parametrize("name,codec,fmt,per_unit", CASES,
                         ids=[f"{c[0]}-{c[2]}-{'unit' if c[3] else 'whole'}" for c in CASES])
def test_decode_matches_framemd5(media, name, codec, fmt, per_unit):
    video = codec != C.NYMEDIA_CODEC_DEC_JPEG
    expected = framemd5(f"{name}.{fmt}.framemd5")
    data = fixture(name).read_bytes()
    open_channel(codec, FORMATS[fmt])
    send(0, data, per_unit, video)
    digests = []
    for f in decoded_frames():
        assert f.memoryType == nm.memoryType.NYMEDIA_MEM_DEVICE and f.data == [None, None, None]
        handle = nm.getHandleFromFrame(f)
        assert handle is not None
        device = nb.mallocHost(f.dataSize)
        assert nb.memcpy(handle, device, f.dataSize, nb.copyMemType.nybaseCT_COPY_FROM_DEVICE) == 0
        on_card = nb.getNumpyFromHandle(device, f.dataSize).tobytes()
        nb.freeHost(device)
        assert nm.transferFrameFromDecoder(0, f, True) == 0
        assert f.memoryType == nm.memoryType.NYMEDIA_MEM_HOST
        picture = bytes(memoryview(f))
        assert picture == on_card
        digests.append(md5(picture))
        assert nm.decReleaseFrame(0, f, 0) == 0
    assert digests == expected
    assert media.live_frames() == 0
    f = nm.frame()
    assert nm.receiveFrameFromDecoder(0, f, None, 0) == EOS
    assert nm.destroyDecoderChannel(0) == 0


def decode_pieces(codec, pieces):
    """Digests of the pictures that the pieces decode to (planar 4:2:0, one
    send per piece, then the end) and the channel's dropped-frame count.
    Small pieces fill the channel's queue: a send then waits for room as
    long as the worker needs."""
    open_channel(codec, PF.NYMEDIA_PIX_FMT_YUV420P)
    for piece in pieces:
        assert send_stream(0, stream_of(np.frombuffer(piece, np.uint8))) == 0
    assert send_stream(0, None) == 0
    digests = decoded_digests()
    status = nm.decStatus()
    assert nm.getDecoderStatus(0, status) == 0
    assert nm.destroyDecoderChannel(0) == 0
    return digests, status.droppedFrames


@pytest.mark.parametrize("piece", [1, 7, 64])
def test_b_pictures_without_reordering_hint_in_small_cuts(media, piece):
    """All nine pictures (I, I, seven hierarchical B in decode order) come
    out in display order, whatever the cut, and none counts as dropped."""
    name = "h264_bpyramid_novui_64x48.264"
    data = fixture(name).read_bytes()
    pieces = [data[i:i + piece] for i in range(0, len(data), piece)]
    digests, dropped = decode_pieces(C.NYMEDIA_CODEC_DEC_H264, pieces)
    assert digests == framemd5(f"{name}.yuv420p.framemd5")
    assert len(digests) == 9 and dropped == 0


@pytest.mark.parametrize("name", ["jpegq6.jpg", "jpegdri.jpg", "jpegcom.jpg"])
def test_jpeg_cut_after_eoi_bytes_inside_its_headers(media, name):
    """A send that ends on FF D9 inside a header segment ends no picture: the
    two pieces decode to ffmpeg's picture, none dropped; so do small cuts."""
    data = fixture(name).read_bytes()
    expected = framemd5(f"{name}.yuv420p.framemd5")
    inner = [i + 2 for i in range(len(data) - 2) if data[i:i + 2] == b"\xff\xd9"]
    assert inner  # the fixture holds the pair before its end
    for cut in inner:
        assert decode_pieces(C.NYMEDIA_CODEC_DEC_JPEG, [data[:cut], data[cut:]]) == (expected, 0)
    pieces = [data[i:i + 13] for i in range(0, len(data), 13)]
    assert decode_pieces(C.NYMEDIA_CODEC_DEC_JPEG, pieces) == (expected, 0)


def test_pts_pass_through(media):
    """One unit per send: each picture has the pts of the send carrying its
    first slice; frames come in display order."""
    data = fixture("h264_176x144.264").read_bytes()
    open_channel(C.NYMEDIA_CODEC_DEC_H264, PF.NYMEDIA_PIX_FMT_NV12)
    units = nal_units(data)
    slice_pts = []
    for pts, unit in enumerate(units):
        s = stream_of(np.frombuffer(unit, np.uint8))
        s.pts = 1000 + pts
        assert send_stream(0, s) == 0
        if unit[unit.find(b"\x00\x00\x01") + 3] & 0x1F in (1, 5):
            slice_pts.append(1000 + pts)
    assert send_stream(0, None) == 0
    got = []
    while True:
        f = nm.frame()
        if receive_frame(0, f) == EOS:
            break
        got.append(f.pts)
        assert nm.decReleaseFrame(0, f, 0) == 0
    assert sorted(got) == sorted(slice_pts)
    assert got != slice_pts  # B-frames: display order differs from stream order


def test_no_frame_leaves_the_object_unchanged(media):
    open_channel(C.NYMEDIA_CODEC_DEC_JPEG, PF.NYMEDIA_PIX_FMT_YUV420P)
    data = np.frombuffer(fixture("jpeg420.jpg").read_bytes(), np.uint8)
    assert send_stream(0, stream_of(data)) == 0
    f = nm.frame()
    assert receive_frame(0, f) == 0
    before = (f.data, f.busAddress, f.stride, f.dataSize, f.pts, f.privateData is not None)
    assert nm.receiveFrameFromDecoder(0, f, None, 10) == MORE
    assert (f.data, f.busAddress, f.stride, f.dataSize, f.pts, f.privateData is not None) == before
    assert nm.decReleaseFrame(0, f, 0) == 0
    assert nm.decReleaseFrame(0, f, 0) == 402006  # released already
    assert nm.decReleaseFrame(0, nm.frame(), 0) == 402006  # never handed out
    with pytest.raises(TypeError):
        nm.decReleaseFrame(0, None, 0)
    with pytest.raises(TypeError):
        nm.receiveFrameFromDecoder(0, None, None, 0)


def _send_picture(channel):
    assert send_stream(channel, stream_of(np.frombuffer(fixture("jpeg420.jpg").read_bytes(), np.uint8))) == 0


def _end_stream(channel):
    assert send_stream(channel, None) == 0


def _release(frames):
    def end(channel):
        assert nm.decReleaseFrame(channel, frames[0], 0) == 0
    return end


@pytest.mark.parametrize("name", ["picture", "end of stream", "frame released", "stop", "destroy", "uninitialize"])
def test_blocked_receive_wakes(media, name):
    """A receive waiting in a thread for a picture, with the interpreter lock
    released, ends within WAKE_S of what ends its wait: the send of a picture
    (which it gets), the end of the stream, the release of a frame where all
    eight are out (the worker then decodes the picture it holds back), the
    channel's stop or destroy, the library's uninitialisation. One that
    missed its wake-up would answer the same at its time-out."""
    out = [nm.frame() for _ in range(8)]
    enders = {e[0]: e for e in [("picture", _send_picture, {0}), ("end of stream", _end_stream, {EOS}),
                                ("frame released", _release(out), {0})] +
              channel_enders(nm.stopDecoder, nm.destroyDecoderChannel)}
    open_channel(C.NYMEDIA_CODEC_DEC_JPEG, PF.NYMEDIA_PIX_FMT_NV12)
    if name == "frame released":  # eight pictures out, a ninth held back
        for _ in range(9):
            _send_picture(0)
        for f in out:
            assert receive_frame(0, f) == 0
    f = nm.frame()
    thread, answer = waiting_call(media, "nymediaReceiveFrameFromDecoder", nm.receiveFrameFromDecoder, 0, f, None,
                                  PATIENCE_MS)
    if ender_wakes("receiveFrameFromDecoder", 0, enders[name], thread, answer) == 0:
        assert f.width == W and f.height == H
        assert nm.decReleaseFrame(0, f, 0) == 0


def fill_queue():
    """A JPEG channel 0 whose worker holds all the pictures it may (eight,
    none received) and whose queue is full: the worker takes no input until
    a picture goes, so a send waits for room. The picture the sends carry."""
    open_channel(C.NYMEDIA_CODEC_DEC_JPEG, PF.NYMEDIA_PIX_FMT_NV12)
    picture = np.frombuffer(fixture("jpeg420.jpg").read_bytes(), np.uint8)
    status = nm.decStatus()

    def stalled():
        assert nm.getDecoderStatus(0, status) == 0
        return status.bufferedFrames == 8

    for _ in range(8):
        assert send_stream(0, stream_of(picture)) == 0
    assert eventually(stalled)
    queued = 0
    while nm.sendStreamToDecoder(0, stream_of(picture), 0) == 0:  # 402009 (busy) once full
        queued += 1
        assert queued <= 4096, "the queue takes every send"
    return picture


def _release_a_picture(channel):
    f = nm.frame()
    assert receive_frame(channel, f) == 0
    assert nm.decReleaseFrame(channel, f, 0) == 0


SEND_ENDERS = [("picture released", _release_a_picture, {0}),
               ("reset", timely_call("the reset", nm.resetDecoder), {0, WRONG_STATE})] + \
    channel_enders(nm.stopDecoder, nm.destroyDecoderChannel)


@pytest.mark.parametrize("ender", SEND_ENDERS, ids=ender_ids(SEND_ENDERS))
def test_send_blocked_on_a_full_queue_wakes(media, ender):
    """A send waiting in a thread for room in a full queue, with the
    interpreter lock released, ends within WAKE_S of what ends its wait: a
    picture received and released (the worker takes the next input), a reset
    (which drops the queue: the send finds room, or the channel between its
    stop and its new start), the channel's stop or destroy, the library's
    uninitialisation. One that missed its wake-up would answer busy at its
    time-out."""
    s = stream_of(fill_queue())
    thread, answer = waiting_call(media, "nymediaSendStreamToDecoder", nm.sendStreamToDecoder, 0, s, PATIENCE_MS)
    ender_wakes("sendStreamToDecoder", 0, ender, thread, answer)


def test_device_frame_feeds_an_op(media):
    if not hasattr(m.nyop, "resize"):
        pytest.skip("the op binding is not part of this build")
    open_channel(C.NYMEDIA_CODEC_DEC_H264, PF.NYMEDIA_PIX_FMT_NV12)
    send(0, fixture("h264_176x144.264").read_bytes(), False, True)
    f = nm.frame()
    assert receive_frame(0, f) == 0
    op = m.nyop
    src, dst = op.imageDesc(), op.imageDesc()
    src.width, src.height, src.widthPitch, src.heightPitch = W, H, f.stride[0], H
    dst.width, dst.height, dst.widthPitch, dst.heightPitch = 88, 72, 88, 72
    src.format = dst.format = op.imageType.nyopIMG_YUV_NV12
    out = nb.malloc(88 * 72 * 3 // 2)
    assert op.resize(op.resizeType.nyopRESIZE_BILINEAR_CV, src, nm.getHandleFromFrame(f), dst, out) == 0
    nb.free(out)
    assert nm.decReleaseFrame(0, f, 0) == 0


def test_states_and_limits(media):
    p = nm.decChannelParamters()
    p.codecType = C.NYMEDIA_CODEC_DEC_H264
    p.pixelFormat = PF.NYMEDIA_PIX_FMT_NV12
    f, s = nm.frame(), nm.stream()
    cases = [
        ("channel 32", lambda: nm.createDecoderChannel(p, 32), 402002),
        ("send while ready", lambda: nm.sendStreamToDecoder(1, s, 0), 402004),
        ("receive while ready", lambda: nm.receiveFrameFromDecoder(1, f, None, 0), 402004),
        ("double create", lambda: nm.createDecoderChannel(p, 1), 402003),
        ("start", lambda: nm.startDecoder(1), 0),
        ("double start", lambda: nm.startDecoder(1), 402004),
        ("nothing yet", lambda: nm.receiveFrameFromDecoder(1, f, None, 0), MORE),
        ("stop", lambda: nm.stopDecoder(1), 0),
        ("receive while stopped", lambda: nm.receiveFrameFromDecoder(1, f, None, 0), 402004),
        ("destroy", lambda: nm.destroyDecoderChannel(1), 0),
        ("unknown channel", lambda: nm.startDecoder(1), 402002),
    ]
    assert nm.createDecoderChannel(p, 1) == 0
    for what, call, status in cases:
        assert call() == status, what
    for codec, fmt in [(C.NYMEDIA_CODEC_ENC_H264, PF.NYMEDIA_PIX_FMT_NV12),
                       (C.NYMEDIA_CODEC_DEC_HEVC, PF.NYMEDIA_PIX_FMT_YUV444P)]:
        p.codecType, p.pixelFormat = codec, fmt
        assert nm.createDecoderChannel(p, 2) == 402005
    assert nm.getDecoderAvailableChannels() == 32
    assert nm.createDecoderChannel(None, 2) == 402001


def test_records_filled_by_the_library(media):
    info = nm.decJpegInfo()
    assert nm.getJpegInfo(str(fixture("jpeg444.jpg")), info) == 0
    assert (info.width, info.height, info.outputFormat, info.codingMode) == \
        (W, H, nm.chromaFormat.NYMEDIA_CHROMA_FMT_444, nm.jpegCodingMode.NYMEDIA_JPEG_BASELINE)
    assert nm.getJpegInfo(str(fixture("jpegprog.jpg")), info) == 0
    assert info.codingMode == nm.jpegCodingMode.NYMEDIA_JPEG_PROGRESSIVE
    video = nm.decVideoInfo()
    s = stream_of(np.frombuffer(fixture("hevc_176x144.265").read_bytes(), np.uint8))
    assert nm.getVideoInfo(s, C.NYMEDIA_CODEC_DEC_HEVC, video) == 0
    assert (video.width, video.height, video.cropFlag, video.fps.numerator / video.fps.denominator,
            video.pixelFormat) == (W, H, 0, 25.0, PF.NYMEDIA_PIX_FMT_YUV420P)
    with pytest.raises(TypeError):
        nm.getVideoInfo(s, 1, video)
    caps = nm.videoDecCapability()
    for _ in range(2):
        assert nm.videoDecGetCaps(C.NYMEDIA_CODEC_DEC_H264, caps) == 0
    assert len(caps.pixelFormats) == 23
    jcaps = nm.jpegDecCapability()
    assert nm.jpegDecGetCaps(jcaps) == 0 and nm.jpegDecGetCaps(jcaps) == 0
    assert (len(jcaps.codingMode), len(jcaps.pixelFormats)) == (23, 23)
    with pytest.raises(TypeError):
        nm.jpegDecGetCaps(None)

    open_channel(C.NYMEDIA_CODEC_DEC_JPEG, PF.NYMEDIA_PIX_FMT_YUV420P, channel=3)
    f = nm.frame()
    assert nm.jpegSyncDecoder(3, str(fixture("jpeggray.jpg")), f, 1000) == 0
    assert nm.transferFrameFromDecoder(3, f, False) == 0
    assert md5(memoryview(f)) == framemd5("jpeggray.jpg.yuv420p.framemd5")[0]
    status = nm.decStatus()
    assert nm.getDecoderStatus(3, status) == 0
    assert (status.state, status.runningFrames) == (nm.state.NYMEDIA_ST_RUNNING, 1)
    assert nm.decReleaseFrame(3, f, 0) == 0


def test_unopenable_jpeg_raises(media, capfd):
    info, f = nm.decJpegInfo(), nm.frame()
    with pytest.raises(RuntimeError, match="^Unable to open input file /no/such.jpg$"):
        nm.getJpegInfo("/no/such.jpg", info)
    with pytest.raises(RuntimeError, match="^Unable to open input file /no/such.jpg$"):
        nm.jpegSyncDecoder(0, "/no/such.jpg", f, 0)
    assert "Unable to open input file /no/such.jpg\n" in capfd.readouterr().err
