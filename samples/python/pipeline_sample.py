"""Decoded video through a model: an H.264 file decoded on the card into NV12
device frames, each frame fed as it comes through a fused op (NV12 to the
model's RGB tensor) into the sample model, on a stream run with
runStreamAsync. The report callback matches each report to its frame by the
input dataset's address and gives the frame back to the decoder; the last
batch is padded with filler inputs.

    PYTHONPATH=<prefix>/lib/python3/dist-packages /usr/bin/python3 pipeline_sample.py [video.264 [model folder]]

(in the source tree: PYTHONPATH=build/lib). The video is an H.264 Annex-B
elementary stream (a .264 file, not MP4); every frame has the first frame's
size and line pitch, which the fused op is set from. It is read as given,
also from a pipe or FIFO (/dev/stdin, <(...), mkfifo), whose writer it waits
for as long as it takes. Without a video it first encodes a short one on the
card's encoder, in a folder of tempfile's; the model folder defaults to the
sample model (../model). The exit status is 1 unless every frame's report
came. Whatever the way out (a failure, Ctrl-C, SIGTERM, SIGHUP, the reader
of its output gone), what was made is released first: sample_module.py.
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
import threading
import time

import numpy as np

from sample_datasets import buffer_dataset
from sample_module import (MODEL, SYNC_TIMEOUT, TIMEOUT, arguments, check, doing, fail, model_files, nys, op_graph,
                           open_to_read, read_some, run_main, say, status_text, temporary_folder, wait)
from sample_video import make_h264

nybase, nyop, nyrt, nm = nys.nybase, nys.nyop, nys.nyrt, nys.nymedia

CHANNEL = 0            # the decoder channel
BATCH = 4              # inputs per run of the model
IN_FLIGHT = 2 * BATCH  # inputs on the card (submitted, not yet reported) while the next batch gathers
WAIT_MORE = nyrt.nyrtER_WAIT_MORE_INPUT
MORE_DATA = nm.nymediaER_RSLT_WARN_MORE_DATA  # receiveFrameFromDecoder: no frame in time


def feed(fd, stopped, fed):
    """Sends the video to the decoder as it reads it from `fd`, in pieces of
    up to 1 MiB (any cut works), then the end of the stream; `fed` gets the
    bytes read and the error of a read that failed. On a thread of its own:
    the decoder takes more only as its frames are received and given back,
    and a pipe's writer may come late or pause. Main sets `stopped` as it
    ends."""
    try:
        while piece := read_some(fd, 1 << 20, stopped):
            fed["bytes"] += len(piece)
            stream = nm.stream()
            nm.setStreamData(stream, np.frombuffer(piece, dtype=np.uint8))  # the send copies the bytes
            status = nm.sendStreamToDecoder(CHANNEL, stream, TIMEOUT)
            if status != 0:
                if not stopped.is_set():  # else main stopped the decoder, the program is ending
                    print(f"pipeline_sample: sendStreamToDecoder failed: {status} ({status_text(status)})",
                          file=sys.stderr)
                return
    except OSError as error:
        fed["error"] = error
    if not stopped.is_set():
        nm.sendStreamToDecoder(CHANNEL, None, TIMEOUT)


def set_nv12_attributes(op, frame):
    """The fused op turns the decoded NV12 picture (its size, line pitch and
    height) into a 32x24 RGB image, (x / 255 - mean) / std per channel, as
    the model's uint8 tensor: 32 x 24 x 4 bytes, the size of its 1x3x32x32
    input."""
    DT, PT = nyop.dataType, nyop.paramType
    for name, value in (("iimage_width", frame.width), ("iimage_height", frame.height),
                        ("iimage_width_pitch", frame.stride[0]), ("iimage_height_pitch", frame.height),
                        ("oimage_width", 32), ("oimage_height", 24),
                        ("resize_type", nyop.resizeType.nyopRESIZE_BILINEAR),
                        ("color_cvt_code", nyop.colorCvtCode.nyopCOLOR_YUV2RGB_NV12),
                        ("color_space", nyop.colorSpace.nyopCOLOR_SPACE_BT709),
                        ("norma_type", nyop.normType.nyopNORM_DIV255_MINUSMEAN_DIVSTD),
                        ("tensor_type0", nyop.tensorizationType.nyopTENSORIZATION_UINT8)):
        check(nyop.setNyopOPAttr(op, name, DT.nyopDT_INT, PT.nyopPARAM_ELEMENT, int(value)), name)
    for name, value in (("mean0", 0.485), ("mean1", 0.456), ("mean2", 0.406),
                        ("std0", 0.229), ("std1", 0.224), ("std2", 0.225)):
        check(nyop.setNyopOPAttr(op, name, DT.nyopDT_FLOAT, PT.nyopPARAM_ELEMENT, value), name)


def release(frame, dataset, output):
    """An input whose report came: its datasets, its output memory and, but
    for a filler, its frame, which goes back to the decoder."""
    nybase.destroyDatasetAll(dataset)  # the dataset and its buffer; the memory is the frame's
    for i in range(nybase.getDatasetBufferCount(output)):
        nybase.free(nybase.getDataBufferAddr(nybase.getDatasetBuffer(output, i)))
    nybase.destroyDatasetAll(output)
    if frame is not None:
        nm.decReleaseFrame(CHANNEL, frame, TIMEOUT)


def main(undo):
    """The program; each thing made is followed by the step of `undo` that
    releases it."""
    given = arguments("[video.264 [model folder]]", 2)
    video = given[0] if given else None
    if video is not None:
        fd = open_to_read(video)  # read as given: a FIFO's writer may still be to come
        undo.callback(os.close, fd)
    folder = given[1] if len(given) > 1 else MODEL
    files = model_files(folder)
    check(nybase.initialize(), "initialize")
    undo.callback(nybase.uninitialize)
    check(nybase.setDevice(0), "setDevice")  # the decoder's frames go to the current device
    check(nm.systemInitialize(), "systemInitialize")
    undo.callback(nm.systemUninitialize)
    if video is None:  # a video of our own, in a folder of temporary files
        video = make_h264(os.path.join(temporary_folder(undo), "generated.264"))
        fd = open_to_read(video)
        undo.callback(os.close, fd)
    with doing(f"loading the model in {folder}"):
        model = nyrt.createModel(*files, "")
    undo.callback(lambda: check(nyrt.destroyModel(model), "destroyModel"))
    check(nyrt.setModelBatchSize(model, BATCH), "setModelBatchSize")
    batch = nyrt.getModelBatchSize(model)  # the size set, at most the model's maximum

    # A decoder channel hands out at most 8 + extraBufferNumber frames, and a
    # frame stays out until its report came: room for the inputs in flight
    # and the batch being gathered. For this graph (input op, fused op,
    # run-model op of a one-input model) a batch is the model's batch size.
    params = nm.decChannelParamters()
    params.codecType = nm.codecType.NYMEDIA_CODEC_DEC_H264
    params.pixelFormat = nm.pixelFormat.NYMEDIA_PIX_FMT_NV12
    params.extraBufferNumber = max(0, IN_FLIGHT + batch - 8)
    check(nm.createDecoderChannel(params, CHANNEL), "createDecoderChannel")
    undo.callback(lambda: check(nm.destroyDecoderChannel(CHANNEL), "destroyDecoderChannel"))
    check(nm.startDecoder(CHANNEL), "startDecoder")
    stopped, fed = threading.Event(), {"bytes": 0}
    feeder = threading.Thread(target=feed, args=(fd, stopped, fed), daemon=True)
    feeder.start()

    def stop_feeder():
        stopped.set()  # a wait for the video's writer returns
        nm.stopDecoder(CHANNEL)  # a send waiting for room returns
        feeder.join()

    undo.callback(stop_feeder)

    def receive(frame):
        """The next frame into `frame`, its status: waited for as long as the
        feeder still reads the video (a pipe's writer may come late or
        pause), else up to TIMEOUT."""
        while True:
            status = wait(lambda ms: nm.receiveFrameFromDecoder(CHANNEL, frame, None, ms), MORE_DATA)
            if status != MORE_DATA or not feeder.is_alive():
                break
        if status == nm.nymediaER_RSLT_WARN_EOS and "error" in fed:
            fail(f"reading {video} failed: {fed['error'].strerror}")
        return status

    start = time.monotonic()
    frame = nm.frame()
    status = receive(frame)
    if status == nm.nymediaER_RSLT_WARN_EOS:
        empty = " (empty file)" if fed["bytes"] == 0 else ""
        fail(f"no H.264 picture decoded from {video}{empty}; the sample reads an H.264 Annex-B elementary stream")
    check(status, "receiving the first frame")
    holding = True  # `frame` is out and not in an input: we give it back

    def give_back():
        if holding:
            check(nm.decReleaseFrame(CHANNEL, frame, TIMEOUT), "decReleaseFrame")

    undo.callback(give_back)

    # The graph, now that the first frame gave the picture's line pitch.
    graph, ops = op_graph(undo)
    ops.append(nyrt.createGraphInputOp(graph, 1))
    ops.append(nyop.createOp(nyop.opType.nyopOP_FUSION_OP_YUV_NV12_CVTCOLOR_RESIZE_NORM_TENSOR))
    set_nv12_attributes(ops[1], frame)
    ops.append(nyrt.createRunModelOp(model))
    input_op, fused, run_model = ops
    check(nyrt.connectOps(input_op, fused), "connectOps (fused op)")
    check(nyrt.connectOps(fused, run_model), "connectOps (run-model op)")
    stream = nyrt.createOpStream(graph, nyrt.balance_mode.nyrtBM_ONCE)
    pending, lock = {}, threading.Lock()  # input dataset's address -> (frame, or None for a filler; dataset; output)
    matched = 0

    def destroy_stream():
        destroyed = nyrt.destroyOpStream(stream)
        leftover = list(pending.values())  # after a failure only: the card's until synchronizeDevice returned 0
        if leftover and nyrt.synchronizeDevice(0, TIMEOUT) == 0:
            for entry in leftover:
                release(*entry)
        check(destroyed, "destroyOpStream")

    undo.callback(destroy_stream)

    def on_report(op, input_ds, output, status, user):
        """On the card's thread: the model ran on one input."""
        nonlocal matched
        nybase.destroyDataset(output)  # the run-model op is the leaf: the report lists our own output buffers
        with lock:
            entry = pending.pop(nybase.getHandleAddress(input_ds), None)
            if entry is not None and entry[0] is not None and status.errorCode == 0:
                matched += 1
        if entry is not None:
            release(*entry)

    check(nyrt.subscribeStreamReport(stream, on_report, None), "subscribeStreamReport")
    check(nyrt.buildStream(stream), "buildStream")
    if nyrt.getStreamCacheNumber(stream) != batch:  # the inputs of one batch, as the decoder's room was reckoned
        fail("a batch of the stream is not the model's batch size")

    def submit(frame, filler=False):
        """One input: one buffer over the whole NV12 frame (Y plane, then the
        UV plane at pitch x height), with an output dataset of its own."""
        dataset, _ = buffer_dataset(nm.getHandleFromFrame(frame), frame.dataSize)
        output = nyrt.requestOutputDataset(stream)
        with lock:  # recorded first: the report may come before runStreamAsync returns
            pending[nybase.getHandleAddress(dataset)] = (None if filler else frame, dataset, output)
        status = nyrt.runStreamAsync(stream, dataset, output)
        if status != WAIT_MORE:
            check(status, "runStreamAsync")
        return status

    first = frame
    frames, received = 0, 0
    while received == 0:
        if (frame.width, frame.height, frame.stride[0]) != (first.width, first.height, first.stride[0]):
            fail(f"frame {frames + 1} is {frame.width}x{frame.height} (pitch {frame.stride[0]}), "
                 f"the first was {first.width}x{first.height} (pitch {first.stride[0]}): "
                 "the fused op was set for the first frame")
        holding = False  # from here the input's report gives it back
        submitted = submit(frame)
        frames += 1
        if frames % 25 == 0:
            with lock:
                say(f"pipeline_sample: {frames} frames decoded, {matched} reported")
        last, frame = frame, nm.frame()
        received = receive(frame)
        holding = received == 0
    if received != nm.nymediaER_RSLT_WARN_EOS:
        check(received, "receiveFrameFromDecoder")
    # A batch runs only once complete: fill the last one with inputs over the
    # last frame's memory (in the same batch, so the frame is still out),
    # whose reports are ignored.
    fillers = 0
    while submitted == WAIT_MORE:
        submitted = submit(last, filler=True)
        fillers += 1
    synced = wait(lambda ms: nyrt.synchronizeStream(stream, ms), SYNC_TIMEOUT)
    seconds = time.monotonic() - start
    say(f"pipeline_sample: {frames} frames, {matched} reports matched, {fillers} filler inputs, "
        f"{frames / seconds:.0f} frames per second")
    return 0 if synced == 0 and matched == frames else 1


if __name__ == "__main__":
    sys.exit(run_main(main))
