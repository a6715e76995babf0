"""Media sample on the simulated card, with an input it makes itself: twelve
generated NV12 pictures encoded into H.264 (sample_video.py), that stream
read unit by unit with H264Reader and decoded into device frames, a
decoded frame's device handle fed to a one-shot resize and to a fused op, and
the frame saved to a file, in a folder of temporary files. Whatever the way
out (a failure, Ctrl-C, SIGTERM, SIGHUP, the reader of its output gone),
what was made is released first: sample_module.py.

    PYTHONPATH=<folder of _nystream_pybind11> /usr/bin/python3 media_sample.py

(in the source tree: PYTHONPATH=build/lib; installed:
PYTHONPATH=<prefix>/lib/python3/dist-packages)
"""
import posix
import sys

# python3 -I and -P leave the sample's folder off the module path: its real folder, where the links to it lead (the
# kernel's name of the file, opened), goes last on it, after the interpreter's own modules as -P wants. (posix and
# sys come loaded: nothing here runs an import's code before sample_module.py sets what Ctrl-C does.)
_file = posix.open(__file__, posix.O_PATH | posix.O_CLOEXEC)
sys.path.append(posix.readlink(f"/proc/self/fd/{_file}").rpartition("/")[0])
posix.close(_file)

import sample_module  # noqa: E402,F401 (first, before anything else: see sample_module.py)

import os

import numpy as np

from sample_datasets import buffer_dataset
from sample_module import arguments, check, nys, run_main, say, stop_if_signalled, temporary_folder, wait
from sample_video import make_h264

nybase, nyop, nm = nys.nybase, nys.nyop, nys.nymedia
W, H, PICTURES = 176, 144, 12
EOS = nm.nymediaER_RSLT_WARN_EOS


def fused_preprocess(handle, pitch, size, undo):
    """NV12 frame -> 64x64 normalised RGB tensor with the fused op of key 101."""
    DT, PT = nyop.dataType, nyop.paramType
    op = nyop.createOp(nyop.opType.nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_NORM_TENSOR)
    undo.callback(nyop.destroyOp, op)
    ints = [("iimage_width", W), ("iimage_height", H), ("iimage_width_pitch", pitch), ("iimage_height_pitch", H),
            ("oimage_width", 64), ("oimage_height", 64), ("resize_type", nyop.resizeType.nyopRESIZE_BILINEAR),
            ("color_cvt_code", nyop.colorCvtCode.nyopCOLOR_YUV2RGB_NV12),
            ("color_space", nyop.colorSpace.nyopCOLOR_SPACE_BT709),
            # (x / 255 - mean) / std per channel
            ("norma_type", nyop.normType.nyopNORM_DIV255_MINUSMEAN_DIVSTD),
            ("tensor_type0", nyop.tensorizationType.nyopTENSORIZATION_UINT8)]
    floats = [("mean0", 0.485), ("mean1", 0.456), ("mean2", 0.406), ("std0", 0.229), ("std1", 0.224), ("std2", 0.225)]
    for name, value in ints:
        check(nyop.setNyopOPAttr(op, name, DT.nyopDT_INT, PT.nyopPARAM_ELEMENT, int(value)), name)
    for name, value in floats:
        check(nyop.setNyopOPAttr(op, name, DT.nyopDT_FLOAT, PT.nyopPARAM_ELEMENT, value), name)
    tensor = nybase.malloc(64 * 64 * 3 * 4)
    undo.callback(nybase.free, tensor)
    datasets = []
    for memory, bytes_ in ((handle, size), (tensor, 64 * 64 * 3 * 4)):
        dataset, _ = buffer_dataset(memory, bytes_)
        undo.callback(nybase.destroyDatasetAll, dataset)  # the dataset and its buffer, not the memory
        datasets.append(dataset)
    return nyop.executeOp(op, *datasets)


def decode(path, undo):
    """Decodes the file, read with H264Reader, on decoder channel 0 into NV12
    device frames; all frames stay held until `undo` gives them back and
    destroys the channel."""
    p = nm.decChannelParamters()
    p.codecType = nm.codecType.NYMEDIA_CODEC_DEC_H264
    p.pixelFormat = nm.pixelFormat.NYMEDIA_PIX_FMT_NV12
    p.extraBufferNumber = 8
    check(nm.createDecoderChannel(p, 0), "createDecoderChannel")
    undo.callback(lambda: check(nm.destroyDecoderChannel(0), "destroyDecoderChannel"))
    check(nm.startDecoder(0), "startDecoder")
    # The file unit by unit: each unit lives until the reader's next call,
    # and the decoder copies what it is sent.
    reader = nm.H264Reader(path)
    reader.init()
    try:
        stream = nm.stream()
        while reader.getStream(stream) == 1:
            stop_if_signalled()
            check(nm.sendStreamToDecoder(0, stream, 1000), "sendStreamToDecoder")
    finally:
        reader.release()
    check(nm.sendStreamToDecoder(0, None, 1000), "sendStreamToDecoder (the end of the stream)")
    frames = []
    while True:
        f = nm.frame()
        rc = wait(lambda ms: nm.receiveFrameFromDecoder(0, f, None, ms), nm.nymediaER_RSLT_WARN_MORE_DATA)
        if rc == EOS:
            return frames
        check(rc, "receiveFrameFromDecoder")
        frames.append(f)
        undo.callback(nm.decReleaseFrame, 0, f, 0)


def main(undo):
    arguments("  (no arguments)", 0)
    check(nybase.initialize(), "initialize")
    undo.callback(nybase.uninitialize)
    check(nybase.setDevice(0), "setDevice")
    check(nm.systemInitialize(), "systemInitialize")
    undo.callback(nm.systemUninitialize)
    say(f"media library: {nm.getVersion()}")
    tmp = temporary_folder(undo)
    h264 = make_h264(os.path.join(tmp, "pictures.264"), W, H, PICTURES)
    with open(h264, "rb") as f:
        coded = f.read()
    say(f"encoded {PICTURES} generated NV12 pictures into {len(coded)} bytes of H.264")

    info = nm.decVideoInfo()
    stream = nm.stream()
    nm.setStreamData(stream, np.frombuffer(coded, dtype=np.uint8))
    check(nm.getVideoInfo(stream, nm.codecType.NYMEDIA_CODEC_DEC_H264, info), "getVideoInfo")
    say(f"H.264 stream: {info.width}x{info.height}, {info.fps.numerator}/{info.fps.denominator} fps")

    frames = decode(h264, undo)
    first = frames[0]
    handle = nm.getHandleFromFrame(first)
    say(f"decoded {len(frames)} frames into device memory, first at {nybase.getHandleAddress(handle):#x}, "
        f"pitch {first.stride[0]}")

    # Pre-processing on the card: the decoded NV12 frame resized to half
    # size by a one-shot call, then a fused op (NV12 to RGB, resize,
    # normalise, tensorise) run on the frame's device handle.
    src, dst = nyop.imageDesc(), nyop.imageDesc()
    src.width, src.height, src.widthPitch, src.heightPitch = W, H, first.stride[0], H
    dst.width, dst.height, dst.widthPitch, dst.heightPitch = W // 2, H // 2, W // 2, H // 2
    src.format = dst.format = nyop.imageType.nyopIMG_YUV_NV12
    out = nybase.malloc(W * H * 3 // 8)
    undo.callback(nybase.free, out)
    rc = nyop.resize(nyop.resizeType.nyopRESIZE_BILINEAR_CV, src, handle, dst, out)
    say(f"resized the first frame on the card: status {rc}")
    check(rc, "resize")
    rc = fused_preprocess(handle, first.stride[0], first.dataSize, undo)
    say(f"fused pre-process op on the first frame: status {rc}")
    check(rc, "executeOp (fused op)")

    path = os.path.join(tmp, "frame0.nv12")
    nyop.saveHandelToImage(first.dataSize, handle, path)
    saved = os.path.getsize(path)
    say(f"saved the first frame's device memory: {saved} bytes")
    ok = len(frames) == PICTURES and saved == W * H * 3 // 2 and coded[:4] == b"\x00\x00\x00\x01"
    say(f"media sample {'passed' if ok else 'FAILED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(run_main(main))
