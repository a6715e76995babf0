"""A short H.264 video made on the card's encoder, for the samples that are
given no video file."""
import contextlib
import os

import numpy as np

from sample_module import check, nys, stop_if_signalled, writing

nm = nys.nymedia


def make_h264(path, width=176, height=144, pictures=90, channel=0):
    """Encodes `pictures` NV12 pictures of a moving gradient into H.264 on
    encoder channel `channel` and writes the Annex-B stream to `path`, the
    raw pictures first beside it. A signal stops it at its next picture (its
    calls succeed and go on: see sample_module.check). However it ends (a
    failure, a signal's), the encoder channel, the reader and the raw
    pictures are released; a file it cannot write in full (a full disk) ends
    the program with a line naming it and why."""
    raw = path + ".nv12"
    with contextlib.ExitStack() as undo:
        x, y = np.arange(width)[None, :], np.arange(height)[:, None]
        with writing(raw), open(raw, "wb") as out:
            undo.callback(os.remove, raw)
            for n in range(pictures):
                stop_if_signalled()
                out.write(((x + y + 3 * n) % 256).astype(np.uint8).tobytes())  # Y plane
                out.write(np.full(width * height // 2, 128, dtype=np.uint8).tobytes())  # interleaved UV plane
        p = nm.encChannelParamters()
        p.codecType = nm.codecType.NYMEDIA_CODEC_ENC_H264
        v = p.videoConfig
        v.width, v.height, v.crf, v.gopSize = width, height, 23, 3
        v.frameRate.numerator, v.frameRate.denominator = 25, 1
        check(nm.createEncoderChannel(p, channel), "createEncoderChannel")
        undo.callback(lambda: check(nm.destroyEncoderChannel(channel), "destroyEncoderChannel"))
        check(nm.startEncoder(channel), "startEncoder")
        reader = nm.YUVReader(raw, nm.pixelFormat.NYMEDIA_PIX_FMT_NV12, width, height, width)
        reader.init()
        undo.callback(reader.release)
        frame, stream, ended = nm.frame(), nm.stream(), False
        with writing(path), open(path, "wb") as out:
            while not ended:
                stop_if_signalled()
                # A reader's frame lives until its next getFrame: it is sent at
                # once. An empty frame ends the stream.
                ended = reader.getFrame(frame) != 1
                check(nm.sendFrameToEncoder(channel, nm.frame() if ended else frame, None, 1000),
                      "sendFrameToEncoder")
                # What is coded so far; after the end, everything up to the end of the stream.
                while nm.receiveStreamFromEncoder(channel, stream, 1000 if ended else 0) == 0:
                    out.write(bytes(memoryview(stream)))
                    nm.encReleaseStream(channel, stream, 0)
    return path
