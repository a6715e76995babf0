"""nymedia file readers: H264Reader, JpegReader and YUVReader filling stream
and frame records, and their streams decoded on the simulated card; every
file path of the module (the readers, nyop.genFileMd5sum,
nybase.getHandleFromFile, nyop.saveHandelToImage) on a pipe, with and without
a periodic signal interrupting its reads and writes; and each of them ended
by Ctrl-C (or let go on by a handler that returns) while it waits on a quiet
pipe or FIFO."""
import hashlib
import signal
import time

import numpy as np
import pytest

import _nystream_pybind11 as m
from conftest import run_isolated
from pipe_support import periodic_signal, pipe_from, pipe_to, signalled_wait
from wait_support import PATIENCE_MS, WAKE_S
from nymedia_support import (H, W, decoded_digests, fixture, framemd5, md5, media, nm,  # noqa: F401
                             receive_frame, send_stream)

C, PF = nm.codecType, nm.pixelFormat


def units_of(reader, stream):
    """(bytes, pts) of every unit the reader delivers."""
    got = []
    while True:
        rc = reader.getStream(stream)
        assert rc in (0, 1)
        if rc == 0:
            return got
        got.append((bytes(memoryview(stream)), stream.pts))


@pytest.mark.parametrize("data,units", [
    (b"\x00\x00\x00\x01\x67\xAA\x00\x00\x01\x68\xBB", [b"\x00\x00\x00\x01\x67\xAA", b"\x00\x00\x01\x68\xBB"]),
    (b"\x00\x00\x01\x65\x00\x00\x00\x00\x00\x01\x41", [b"\x00\x00\x01\x65\x00\x00", b"\x00\x00\x00\x01\x41"]),
    (b"\xFF\x00\x00\x01\x09", [b"\x00\x00\x01\x09"]),
    (b"\x00\x01\x02\x00\x00\x01\x09", [b"\x00\x00\x01\x09"]),
    (b"\x01\x02\x00\x01", []),
    (b"\x00\x00\x01\xAA\x00\x00\x01", [b"\x00\x00\x01\xAA", b"\x00\x00\x01"]),
])
def test_h264_units(tmp_path, data, units):
    path = tmp_path / "units.264"
    path.write_bytes(data)
    reader = nm.H264Reader(str(path))
    reader.init()
    s = nm.stream()
    got = units_of(reader, s)
    assert got == [(u, pts) for pts, u in enumerate(units)]
    if units:  # a call that delivers nothing leaves the record as it was
        assert (bytes(memoryview(s)), s.pts, s.inputBusAddress) == (units[-1], len(units) - 1, 0)
    # The counter goes on across release and init.
    reader.release()
    reader.init()
    assert units_of(reader, s) == [(u, len(units) + pts) for pts, u in enumerate(units)]
    reader.release()
    with pytest.raises(TypeError):
        reader.getStream(None)


def test_h264_missing_file_and_no_init(capfd):
    s = nm.stream()
    reader = nm.H264Reader("/no/such/file.264")
    assert reader.getStream(s) == 0  # before init
    reader.init()
    assert reader.getStream(s) == 0
    reader.release()
    assert capfd.readouterr() == ("", "")
    assert s.stream is None


@pytest.mark.parametrize("name,codec", [("h264_176x144.264", C.NYMEDIA_CODEC_DEC_H264),
                                        ("hevc_176x144.265", C.NYMEDIA_CODEC_DEC_HEVC)])
def test_h264_reader_feeds_the_decoder(media, name, codec):
    """The fixture unit by unit from the reader into a decoder channel: the
    units rebuild the file and the pictures are ffmpeg's."""
    p = nm.decChannelParamters()
    p.codecType, p.pixelFormat = codec, PF.NYMEDIA_PIX_FMT_NV12
    assert nm.createDecoderChannel(p, 0) == 0 and nm.startDecoder(0) == 0
    reader = nm.H264Reader(str(fixture(name)))
    reader.init()
    s = nm.stream()
    data = b""
    while reader.getStream(s) == 1:
        data += bytes(memoryview(s))
        assert send_stream(0, s) == 0
    reader.release()
    assert data == fixture(name).read_bytes()
    assert send_stream(0, None) == 0
    assert decoded_digests() == framemd5(f"{name}.nv12.framemd5")
    assert nm.destroyDecoderChannel(0) == 0


@pytest.mark.parametrize("name", ["jpeg420.jpg", "jpeg444.jpg", "jpeggray.jpg", "jpegprog.jpg",
                                  "jpegq6.jpg", "jpegdri.jpg", "jpegcom.jpg"])
def test_jpeg_reader_fixtures(tmp_path, name):
    data = fixture(name).read_bytes()
    path = tmp_path / name
    path.write_bytes(data + b"\x5a" * 100)  # bytes after the EOI are not counted
    reader = nm.JpegReader(str(path))
    reader.init()
    s = nm.stream()
    s.pts = 7
    for _ in range(2):  # every call reads the file again
        assert reader.getStream(s) == 1
        assert (bytes(memoryview(s)), s.pts) == (data, 0)
    reader.release()


def test_jpeg_reader_decoded(media):
    """A JpegReader stream decodes on a JPEG channel to ffmpeg's picture."""
    p = nm.decChannelParamters()
    p.codecType, p.pixelFormat = C.NYMEDIA_CODEC_DEC_JPEG, PF.NYMEDIA_PIX_FMT_YUV420P
    assert nm.createDecoderChannel(p, 0) == 0 and nm.startDecoder(0) == 0
    reader = nm.JpegReader(str(fixture("jpeg420.jpg")))
    reader.init()
    s = nm.stream()
    assert reader.getStream(s) == 1
    assert send_stream(0, s) == 0
    assert send_stream(0, None) == 0
    f = nm.frame()
    assert receive_frame(0, f) == 0
    assert nm.transferFrameFromDecoder(0, f, True) == 0
    assert [md5(memoryview(f))] == framemd5("jpeg420.jpg.yuv420p.framemd5")
    assert nm.decReleaseFrame(0, f, 0) == 0
    reader.release()
    assert nm.destroyDecoderChannel(0) == 0


def test_jpeg_reader_failures(tmp_path, capfd):
    s = nm.stream()
    reader = nm.JpegReader(str(tmp_path / "none.jpg"))
    assert reader.getStream(s) == 0 and s.stream is None  # before init: nothing filled
    reader.init()
    with pytest.raises(RuntimeError, match=f"^Unable to open input file {tmp_path}/none.jpg$"):
        reader.getStream(s)
    assert capfd.readouterr().err == f"Unable to open input file {tmp_path}/none.jpg\n"
    assert s.stream is None
    for data in (b"", b"\xFF\xD8\x00\x11"):  # no EOI
        (tmp_path / "none.jpg").write_bytes(data)
        s.pts = 5
        assert reader.getStream(s) == 0
        assert capfd.readouterr().out == "EOI missing from end of file!\n"
        assert s.stream is not None and len(memoryview(s)) == 0 and s.pts == 0
    reader.release()
    with pytest.raises(TypeError):
        reader.getStream(None)


@pytest.mark.parametrize("name,fmt,strides,planes", [
    ("src_176x144.yuv420p", PF.NYMEDIA_PIX_FMT_YUV420P, [176, 88, 88], 3),
    ("src_176x144.nv12", PF.NYMEDIA_PIX_FMT_NV12, [176, 176, 0], 2),
])
def test_yuv_reader_fixtures(name, fmt, strides, planes):
    data = fixture(name).read_bytes()
    size = W * H * 3 // 2
    count = len(data) // size
    reader = nm.YUVReader(str(fixture(name)), fmt, W, H, W)
    reader.init()
    f = nm.frame()
    for i in range(count):
        assert reader.getFrame(f) == 1
        assert (f.pts, f.width, f.height, f.dataSize, f.pixelFormat) == (i, W, H, size, fmt)
        assert f.memoryType == nm.memoryType.NYMEDIA_MEM_HOST
        assert f.stride == strides and f.busAddress == [0, 0, 0]
        assert [d is not None for d in f.data] == [True] * planes + [False] * (3 - planes)
        assert bytes(memoryview(f)) == data[i * size:(i + 1) * size]
    assert reader.getFrame(f) == 0  # end of file: the frame keeps the last picture
    assert f.pts == count - 1
    reader.seek_to_start()
    assert reader.getFrame(f) == 1 and f.pts == count + 1
    assert bytes(memoryview(f)) == data[:size]
    reader.release()
    with pytest.raises(TypeError):
        reader.getFrame(None)


def test_yuv_reader_refusals(tmp_path, capfd):
    path = tmp_path / "none.yuv"
    cases = [(PF.NYMEDIA_PIX_FMT_RGB24, 4, 4, 4, "Sorry, format 18 is not supported yet!\n"),
             (PF.NYMEDIA_PIX_FMT_NV21, 4, 0, 4, "Sorry, size 4x0 with stride 4 is not supported!\n"),
             (PF.NYMEDIA_PIX_FMT_YUV420P, 4, 4, 4, f"Fail to open file <{path}>\n")]
    for fmt, w, h, stride, out in cases:
        reader = nm.YUVReader(str(path), fmt, w, h, stride)
        reader.init()
        f = nm.frame()
        assert reader.getFrame(f) == 0
        assert f.data == [] and f.memoryType == nm.memoryType.NYMEDIA_MEM_DEVICE
        reader.release()
        assert capfd.readouterr().out == out
    with pytest.raises(TypeError):
        nm.YUVReader(str(path), 0, 4, 4, 4)  # the format is an enumeration member


def test_yuv_reader_cut_picture(tmp_path):
    """NV21 5x3: a picture cut in its chroma plane comes with the rest zeroed."""
    first = bytes(range(1, 28))
    path = tmp_path / "cut.nv21"
    path.write_bytes(first + b"\xAA" * 20)
    reader = nm.YUVReader(str(path), PF.NYMEDIA_PIX_FMT_NV21, 5, 3, 5)
    reader.init()
    f = nm.frame()
    assert reader.getFrame(f) == 1 and bytes(memoryview(f)) == first
    assert f.stride == [5, 6, 0] and f.data[2] is None
    assert reader.getFrame(f) == 1 and bytes(memoryview(f)) == b"\xAA" * 20 + bytes(7)
    assert reader.getFrame(f) == 0
    reader.release()


def test_records_outlive_their_readers():
    """A reader made and dropped inside a helper: the record it filled keeps
    it alive, so the record shows the file's bytes, not freed memory. In a
    child interpreter: reading freed memory ends the process."""
    r = run_isolated(f"""
        import gc
        import _nystream_pybind11 as m
        nm = m.nymedia
        F = {str(fixture("")) + "/"!r}

        def h264_stream():
            reader = nm.H264Reader(F + "h264_176x144.264")
            reader.init()
            s = nm.stream()
            assert reader.getStream(s) == 1
            return s

        def jpeg_stream():
            reader = nm.JpegReader(F + "jpeg420.jpg")
            reader.init()
            s = nm.stream()
            assert reader.getStream(s) == 1
            return s

        def yuv_frame():
            reader = nm.YUVReader(F + "src_176x144.yuv420p", nm.pixelFormat.NYMEDIA_PIX_FMT_YUV420P,
                                  {W}, {H}, {W})
            reader.init()
            f = nm.frame()
            assert reader.getFrame(f) == 1
            return f

        records = [h264_stream(), jpeg_stream(), yuv_frame()]
        gc.collect()
        stream = open(F + "h264_176x144.264", "rb").read()
        unit = bytes(memoryview(records[0]))
        assert stream.startswith(unit) and 0 < len(unit) < len(stream)
        assert bytes(memoryview(records[1])) == open(F + "jpeg420.jpg", "rb").read()
        assert bytes(memoryview(records[2])) == open(F + "src_176x144.yuv420p", "rb").read()[:{W * H * 3 // 2}]
        print("ok")
        """)
    assert (r.returncode, r.stdout) == (0, "ok\n"), r.stderr[-2000:]


def test_record_holds_its_reader_until_refilled():
    """The reference is the record's own: one per record, dropped when the
    record is filled from elsewhere (another reader, setStreamData)."""
    import sys
    yuv = str(fixture("src_176x144.yuv420p"))
    reader = nm.YUVReader(yuv, PF.NYMEDIA_PIX_FMT_YUV420P, W, H, W)
    reader.init()
    base = sys.getrefcount(reader)
    f = nm.frame()
    for _ in range(2):
        assert reader.getFrame(f) == 1
        assert sys.getrefcount(reader) == base + 1
    other = nm.YUVReader(yuv, PF.NYMEDIA_PIX_FMT_YUV420P, W, H, W)
    other.init()
    assert other.getFrame(f) == 1
    assert sys.getrefcount(reader) == base

    h264 = nm.H264Reader(str(fixture("h264_176x144.264")))
    h264.init()
    base = sys.getrefcount(h264)
    s = nm.stream()
    assert h264.getStream(s) == 1
    assert sys.getrefcount(h264) == base + 1
    nm.setStreamData(s, [0, 0, 1, 9])
    assert sys.getrefcount(h264) == base
    for r in (reader, other, h264):
        r.release()


# ---- every file path of the module on a pipe ----

def payload(n, seed):
    """n bytes from 2 to 255: no zero or one byte to make a start code."""
    return np.random.default_rng(seed).integers(2, 256, n, dtype=np.uint8).tobytes()


def annexb(sizes, seed, first_code=b"\0\0\0\1"):
    """Units with the payload sizes given, behind start codes of four and
    three bytes in turn (the first one `first_code`)."""
    codes = [first_code, b"\0\0\1" if first_code == b"\0\0\0\1" else b"\0\0\0\1"]
    return [codes[i % 2] + payload(n, seed + i) for i, n in enumerate(sizes)]


MIB = 1 << 20
H264_UNITS = annexb([100 + 37 * i % 300 for i in range(60)], 1)
# The second start code's zeros end the reader's first 1 MiB window (two
# bytes before its end) and its 0x01 opens the second.
STRADDLING_UNITS = [b"\0\0\0\1" + payload(MIB - 6, 100)] + annexb([50 + 9 * i for i in range(10)], 101,
                                                                    first_code=b"\0\0\1")
YUV_W, YUV_H = 32, 24
YUV_PICTURES = [payload(YUV_W * YUV_H * 3 // 2, 200 + i) for i in range(40)]
FILE_BYTES = payload(200 << 10, 300)


def h264_units(path):
    reader = nm.H264Reader(path)
    reader.init()
    try:
        return units_of(reader, nm.stream())
    finally:
        reader.release()


def yuv_pictures(path):
    reader = nm.YUVReader(path, PF.NYMEDIA_PIX_FMT_YUV420P, YUV_W, YUV_H, YUV_W)
    reader.init()
    f, got = nm.frame(), []
    while reader.getFrame(f) == 1:
        got.append((bytes(memoryview(f)), f.pts))
    reader.release()
    return got


def jpeg_stream(path):
    reader = nm.JpegReader(path)
    reader.init()
    s = nm.stream()
    found = reader.getStream(s)
    data = bytes(memoryview(s)) if s.stream is not None else None
    reader.release()
    return found, data


def handle_bytes(path):
    h = m.nybase.getHandleFromFile(path, len(FILE_BYTES))
    data = m.nybase.getNumpyFromHandle(h, len(FILE_BYTES)).tobytes()
    m.nybase.freeHost(h)
    return data


# name: (bytes in the pipe, the child's piece size, what reads the path,
#        what it must give)
PIPE_READS = {
    "H264Reader": (b"".join(H264_UNITS), 1000, h264_units, [(u, i) for i, u in enumerate(H264_UNITS)]),
    "H264Reader, a start code across its window": (b"".join(STRADDLING_UNITS), 64 << 10, h264_units,
                                                   [(u, i) for i, u in enumerate(STRADDLING_UNITS)]),
    "YUVReader": (b"".join(YUV_PICTURES), 1000, yuv_pictures, [(p, i) for i, p in enumerate(YUV_PICTURES)]),
    "JpegReader": (fixture("jpeg420.jpg").read_bytes(), 500, jpeg_stream,
                   (1, fixture("jpeg420.jpg").read_bytes())),
    "genFileMd5sum": (FILE_BYTES, 8 << 10, m.nyop.genFileMd5sum, hashlib.md5(FILE_BYTES).hexdigest()),
    "getHandleFromFile": (FILE_BYTES, 8 << 10, handle_bytes, FILE_BYTES),
}


def difference(got, want):
    """What differs first between a delivery and what was written, in words;
    '' where they are equal."""
    if got == want:
        return ""
    if isinstance(want, list) and isinstance(got, list):
        wrong = [i for i, (g, w) in enumerate(zip(got, want)) if g != w]
        first = f", the first #{wrong[0]}: {len(got[wrong[0]][0])} bytes for {len(want[wrong[0]][0])}" if wrong else ""
        return f"{len(got)} delivered of {len(want)}, {len(wrong)} of them wrong{first}"
    return f"got {str(got)[:80]} for {str(want)[:80]}"


@pytest.mark.parametrize("interrupted", [False, True], ids=["quiet", "signalled"])
@pytest.mark.parametrize("name", PIPE_READS)
def test_reads_from_a_pipe(tmp_path, name, interrupted):
    """What a child writes into the pipe, a piece at a time, comes out as
    from a regular file, whether or not signals interrupt the reads."""
    data, piece, read, want = PIPE_READS[name]
    with pipe_from(data, tmp_path, piece) as path, periodic_signal(interrupted) as runs:
        got = read(path)
    wrong = difference(got, want)
    assert not wrong, wrong
    assert bool(runs) == interrupted


@pytest.mark.parametrize("interrupted", [False, True], ids=["quiet", "signalled"])
def test_save_into_a_pipe(tmp_path, interrupted):
    """saveHandelToImage into a pipe that a child drains a piece at a time:
    the child gets every byte, whether or not signals interrupt the writes."""
    host = m.nybase.getHandleFromNumpy(np.frombuffer(FILE_BYTES, dtype=np.uint8))
    dev = m.nybase.malloc(len(FILE_BYTES))
    assert m.nybase.memcpy(host, dev, len(FILE_BYTES), m.nybase.copyMemType.nybaseCT_COPY_TO_DEVICE) == 0
    try:
        with pipe_to(tmp_path, 8 << 10) as (path, drained), periodic_signal(interrupted) as runs:
            assert m.nyop.saveHandelToImage(len(FILE_BYTES), dev, path) is None
    finally:
        m.nybase.free(dev)
        m.nybase.freeHost(host)
    assert drained.data == FILE_BYTES
    assert bool(runs) == interrupted


# ---- a signal while a call waits on a quiet pipe or FIFO ----

class ReaderSession:
    """A reader on `path` read to its end, one item per `step(reader, got)`
    (None at the end), into `got`. A call that a handler ended goes on when
    called again: where the wait was init's open (`opens`), with init
    again."""
    resumes = True

    def __init__(self, make, step, path, opens=False):
        self.reader, self.step, self.opened, self.got = make(path), step, False, []
        if not opens:
            self.open()

    def open(self):
        self.reader.init()
        self.opened = True

    def call(self):
        if not self.opened:
            self.open()
        while (item := self.step(self.reader, self.got)) is not None:
            self.got.append(item)
        return self.got

    def end(self):
        self.reader.release()


class CallSession:
    """A call that reads or writes the whole file at `path` in one go: one
    that a handler ended dropped what it had read."""
    resumes = False

    def __init__(self, call, path):
        self.call = lambda: call(path)

    def end(self):
        pass


class SaveSession(CallSession):
    """saveHandelToImage of FILE_BYTES from device memory."""

    def __init__(self, path):
        self.host = m.nybase.getHandleFromNumpy(np.frombuffer(FILE_BYTES, dtype=np.uint8))
        self.dev = m.nybase.malloc(len(FILE_BYTES))
        assert m.nybase.memcpy(self.host, self.dev, len(FILE_BYTES), m.nybase.copyMemType.nybaseCT_COPY_TO_DEVICE) == 0
        super().__init__(lambda p: m.nyop.saveHandelToImage(len(FILE_BYTES), self.dev, p), path)

    def end(self):
        m.nybase.free(self.dev)
        m.nybase.freeHost(self.host)


class JpegDecodeSession(CallSession):
    """jpegSyncDecoder on a started JPEG channel: the picture's digest."""

    def __init__(self, path):
        p = nm.decChannelParamters()
        p.codecType, p.pixelFormat = C.NYMEDIA_CODEC_DEC_JPEG, PF.NYMEDIA_PIX_FMT_YUV420P
        assert nm.createDecoderChannel(p, 0) == 0 and nm.startDecoder(0) == 0
        super().__init__(self.decode, path)

    @staticmethod
    def decode(path):
        f = nm.frame()
        rc = nm.jpegSyncDecoder(0, path, f, PATIENCE_MS)
        if rc != 0:
            return rc
        assert nm.transferFrameFromDecoder(0, f, False) == 0
        digest = md5(memoryview(f))
        assert nm.decReleaseFrame(0, f, 0) == 0
        return digest

    def end(self):
        assert nm.destroyDecoderChannel(0) == 0


def h264_next(reader, got):
    s = nm.stream()
    return (bytes(memoryview(s)), s.pts) if reader.getStream(s) == 1 else None


def yuv_next(reader, got):
    f = nm.frame()
    return (bytes(memoryview(f)), f.pts) if reader.getFrame(f) == 1 else None


def jpeg_next(reader, got):
    if got:
        return None
    s = nm.stream()
    found = reader.getStream(s)
    return bytes(memoryview(s)), found


def jpeg_info(path):
    info = nm.decJpegInfo()
    return nm.getJpegInfo(path, info), info.width, info.height, info.outputFormat, info.codingMode


def h264(opens=False):
    return lambda path: ReaderSession(nm.H264Reader, h264_next, path, opens)


def yuv(opens=False):
    return lambda path: ReaderSession(lambda p: nm.YUVReader(p, PF.NYMEDIA_PIX_FMT_YUV420P, YUV_W, YUV_H, YUV_W),
                                      yuv_next, path, opens)


def call(function):
    return lambda path: CallSession(function, path)


SHORT_UNITS = annexb([20 + 11 * i for i in range(12)], 500)
JPEG = fixture("jpeg420.jpg").read_bytes()
JPEG_INFO = (0, W, H, nm.chromaFormat.NYMEDIA_CHROMA_FMT_420, nm.jpegCodingMode.NYMEDIA_JPEG_BASELINE)
YUV_Y = YUV_W * YUV_H
# name: (the wait: "read" a pipe whose first bytes came, "open" a FIFO that
#        nobody writes, "write" a pipe that nobody drains, "open-write" a
#        FIFO that nobody reads; the bytes; how many come before the
#        signal; the session on a path; what it must give)
SIGNALLED_WAITS = {
    "H264Reader.getStream, inside a unit": ("read", b"".join(SHORT_UNITS), 100, h264(),
                                            [(u, i) for i, u in enumerate(SHORT_UNITS)]),
    "H264Reader.getStream, before its first start code": ("read", b"\x55" * 100 + b"".join(SHORT_UNITS), 100, h264(),
                                                          [(u, i) for i, u in enumerate(SHORT_UNITS)]),
    "H264Reader.init, opening a FIFO": ("open", b"".join(SHORT_UNITS), 0, h264(opens=True),
                                        [(u, i) for i, u in enumerate(SHORT_UNITS)]),
    "YUVReader.getFrame, inside a chroma plane": ("read", b"".join(YUV_PICTURES[:6]), 2 * YUV_Y + 32, yuv(),
                                                  [(p, i) for i, p in enumerate(YUV_PICTURES[:6])]),
    "YUVReader.init, opening a FIFO": ("open", b"".join(YUV_PICTURES[:6]), 0, yuv(opens=True),
                                       [(p, i) for i, p in enumerate(YUV_PICTURES[:6])]),
    "JpegReader.getStream": ("read", JPEG, 100, lambda p: ReaderSession(nm.JpegReader, jpeg_next, p), [(JPEG, 1)]),
    "JpegReader.getStream, opening a FIFO": ("open", JPEG, 0, lambda p: ReaderSession(nm.JpegReader, jpeg_next, p),
                                             [(JPEG, 1)]),
    "getJpegInfo": ("read", JPEG, 100, call(jpeg_info), JPEG_INFO),
    "getJpegInfo, opening a FIFO": ("open", JPEG, 0, call(jpeg_info), JPEG_INFO),
    "jpegSyncDecoder": ("read", JPEG, 100, JpegDecodeSession, framemd5("jpeg420.jpg.yuv420p.framemd5")[0]),
    "genFileMd5sum": ("read", FILE_BYTES, 100, call(m.nyop.genFileMd5sum), hashlib.md5(FILE_BYTES).hexdigest()),
    "genFileMd5sum, opening a FIFO": ("open", FILE_BYTES, 0, call(m.nyop.genFileMd5sum),
                                      hashlib.md5(FILE_BYTES).hexdigest()),
    "getHandleFromFile": ("read", FILE_BYTES, 100, call(handle_bytes), FILE_BYTES),
    "getHandleFromFile, opening a FIFO": ("open", FILE_BYTES, 0, call(handle_bytes), FILE_BYTES),
    "saveHandelToImage, a pipe that nobody drains": ("write", FILE_BYTES, 0, SaveSession, FILE_BYTES),
    "saveHandelToImage, opening a FIFO": ("open-write", FILE_BYTES, 0, SaveSession, FILE_BYTES),
}


def returning_handler(session, other, ran):
    """Notes when it ran and lets the other process move its end."""
    return lambda *_: (ran.append(time.monotonic()), other.done())


def releasing_handler(session, other, ran):
    """Releases the reader whose read it interrupted: refused. Where the
    release went through, the handler fails the row at once (before the
    row reads the released reader's record)."""
    def handler(*_):
        session.reader.release()
        raise AssertionError("the handler's release of the reader went through")
    return handler


# What the SIGINT handler does: (handler(session, other, ran), the exception
# that ends the call, or None where the call goes on). A handler that calls
# the reader whose read it interrupted is refused: the reader would change
# under the read that waits.
HANDLERS = {
    "KeyboardInterrupt": (lambda session, other, ran: signal.default_int_handler, KeyboardInterrupt),
    "a handler that returns": (returning_handler, None),
    "a handler that releases the reader": (releasing_handler, RuntimeError),
}
SIGNAL_CASES = [(name, handler) for name in SIGNALLED_WAITS for handler in HANDLERS
                if "releases" not in handler or SIGNALLED_WAITS[name][0] == "read" and "Reader." in name]


@pytest.mark.parametrize("name,handler", SIGNAL_CASES, ids=[f"{n}-{h}" for n, h in SIGNAL_CASES])
def test_signal_while_a_call_waits(tmp_path, media, name, handler):
    """Another process sends SIGINT while the call waits on a quiet pipe or
    FIFO. Python's handler runs at once, inside the call: one that raises
    ends the call with its exception (a reader then goes on where it stopped
    once the other end moves, nothing lost or read twice); one that returns
    lets the call go on to what was written. Without the handlers run inside
    the call it waits until the other process gives up waiting for them
    (PATIENCE_S) and moves the other end."""
    kind, data, before, session_of, want = SIGNALLED_WAITS[name]
    make_handler, raised = HANDLERS[handler]
    ran = []
    with signalled_wait(kind, tmp_path, data[:before], data[before:]) as other:
        session = session_of(other.path)
        try:
            got, ended = None, None
            previous = signal.signal(signal.SIGINT, make_handler(session, other, ran))
            try:
                other.go()
                got = session.call()  # a handler that runs only once it returned raises here too
            except (KeyboardInterrupt, RuntimeError) as e:
                if not raised or not isinstance(e, raised):
                    raise
                ended = time.monotonic()
                if raised is RuntimeError:
                    assert str(e) == f"reentrant call inside {name.split('.')[0]}", f"{name}: {e}"
            finally:
                signal.signal(signal.SIGINT, previous)
            sent = other.sent()
            assert sent is not None, f"{name}: the call never waited on its pipe or FIFO"
            if raised:
                assert ended is not None and ended - sent < WAKE_S, (
                    f"{name}: SIGINT did not end the call while it waited: " +
                    ("it returned" if ended is None else f"{raised.__name__} came {ended - sent:.1f} s later") +
                    ", once the other process gave up and moved the other end")
                other.done()
                if session.resumes:
                    got = session.call()
            else:
                late = f" (it ran {ran[0] - sent:.1f} s after the signal, once the other process gave up)" if ran else ""
                assert ran and ran[0] - sent < WAKE_S, f"{name}: the handler did not run while the call waited{late}"
        finally:
            session.end()
    if kind in ("write", "open-write"):
        got = other.drained
        if raised:  # what was written before the call ended
            assert want.startswith(got), f"{name}: {len(got)} bytes drained, not what the call was given"
            return
    elif raised and not session.resumes:
        return
    wrong = difference(got, want)
    assert not wrong, f"{name}: {wrong}"
