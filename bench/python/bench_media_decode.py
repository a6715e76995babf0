"""Decode benchmark of the media binding, run by hand against a build:

    /usr/bin/python3 bench/python/bench_media_decode.py [--build build] [--file F.264]

Frames per second of a Python decode loop (nymedia on the simulated card: a
decoder channel's worker decoding with FFmpeg, device frames received and
released) against `ffmpeg -threads 1 -f null` on the same file; goal >= 0.8x.
The 1080p H.264 file is made by tests/python/fixtures/media/make.sh --big
(needs ffmpeg) unless --file names one. Figures are printed; a missed goal is
reported, not failed.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
CHUNK = 1 << 16


def decode_with_module(m, data):
    """Frames decoded and the seconds it took: the file sent in 64 KiB
    pieces, frames received as they come (device NV12, released at once)."""
    nm = m.nymedia
    p = nm.decChannelParamters()
    p.codecType = nm.codecType.NYMEDIA_CODEC_DEC_H264
    p.pixelFormat = nm.pixelFormat.NYMEDIA_PIX_FMT_NV12
    assert nm.createDecoderChannel(p, 0) == 0 and nm.startDecoder(0) == 0
    pieces = []
    for off in range(0, len(data), CHUNK):
        s = nm.stream()
        nm.setStreamData(s, data[off:off + CHUNK])
        pieces.append(s)
    frames = 0
    f = nm.frame()
    start = time.perf_counter()
    for s in pieces:
        assert nm.sendStreamToDecoder(0, s, 10000) == 0
        while nm.receiveFrameFromDecoder(0, f, None, 0) == 0:
            frames += 1
            nm.decReleaseFrame(0, f, 0)
    nm.sendStreamToDecoder(0, None, 10000)
    while True:
        rc = nm.receiveFrameFromDecoder(0, f, None, 10000)
        if rc != 0:
            break
        frames += 1
        nm.decReleaseFrame(0, f, 0)
    seconds = time.perf_counter() - start
    assert rc == nm.nymediaER_RSLT_WARN_EOS, rc
    nm.destroyDecoderChannel(0)
    return frames, seconds


def decode_with_ffmpeg(path):
    start = time.perf_counter()
    subprocess.run(["ffmpeg", "-v", "error", "-threads", "1", "-i", path, "-f", "null", "-"], check=True)
    return time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.environ.get("NYS_BUILD_DIR", str(ROOT / "build")))
    ap.add_argument("--file", help="an H.264 elementary stream (default: made by make.sh --big)")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    if shutil.which("ffmpeg") is None:
        print("ffmpeg is not installed: nothing to compare with")
        return 0
    build = Path(args.build)
    sys.path[:0] = [str(build / "lib"), str(build / "tests" / "python")]
    import numpy as np
    import _nystream_pybind11 as m
    try:
        import _nysim
        _nysim.setJournalEnabled(False)  # the device runtime's journal is test machinery
    except ImportError:
        pass

    with tempfile.TemporaryDirectory() as tmp:
        path = args.file
        if path is None:
            subprocess.run([str(ROOT / "tests/python/fixtures/media/make.sh"), "--big", tmp], check=True)
            path = os.path.join(tmp, "big_1920x1080.264")
        data = np.fromfile(path, dtype=np.uint8)
        assert m.nybase.initialize() == 0 and m.nybase.setDevice(0) == 0
        assert m.nymedia.systemInitialize() == 0
        ours, frames = float("inf"), 0
        theirs = float("inf")
        for _ in range(args.rounds):  # alternate, so that a busy machine slows both alike
            frames, seconds = decode_with_module(m, data)
            ours = min(ours, seconds)
            theirs = min(theirs, decode_with_ffmpeg(path))
        m.nymedia.systemUninitialize()
    ratio = theirs / ours
    print(f"nymedia decode loop   {frames / ours:8.1f} frames/s ({frames} frames)")
    print(f"ffmpeg -threads 1     {frames / theirs:8.1f} frames/s")
    print(f"ratio                 {ratio:8.2f}  (goal >= 0.8: {'met' if ratio >= 0.8 else 'missed'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
