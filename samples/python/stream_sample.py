"""Sample of the runtime binding on the simulated card: the small model of
samples/model behind a fused pre-processing op, run as a stream whose reports
reach a Python callback on the card's thread.

    PYTHONPATH=build/lib /usr/bin/python3 samples/python/stream_sample.py [model folder]

The model folder defaults to the sample model next to the samples (../model).

The graph is input op -> fused op (32x24 RGB image to the model's uint8
tensor) -> run-model op. The fused op is registered for output too, so each
input gives two reports. A report's output dataset belongs to the callback:
for the leaf op (the run-model op) it lists the caller's own output buffers
and is released with destroyDataset; for the fused op its buffers were made
for the report and are released with destroyDatasetAll (their memory is
recycled with the batch, so copy what you keep before returning). The
callback notes each report, and main says them once the stream finished.

Whatever the way out (a failure, Ctrl-C, SIGTERM, SIGHUP, the reader of its
output gone), what was made is released first: sample_module.py.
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

import threading

import numpy as np

from sample_datasets import buffer_dataset
from sample_module import (MODEL, SYNC_TIMEOUT, arguments, check, doing, model_files, nys, op_graph, run_main, say,
                           wait)

nybase, nyop, nyrt = nys.nybase, nys.nyop, nys.nyrt

# Tensor type 1 rounds width and height up to 8 and writes 4 bytes a pixel:
# 32 x 24 x 4 = 3072 bytes, the model's 1x3x32x32 uint8 input.
WIDTH, HEIGHT = 32, 24
IN_BYTES = WIDTH * HEIGHT * 3
BATCH = 2
INPUTS = 4


def uid(op):
    return nyop.getNyopOPAttrUint32(op, "uid", nyop.dataType.nyopDT_UINT_32)


def make_fused(ops):
    op = nyop.createOp(nyop.opType.nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR)
    ops.append(op)  # destroyed with the graph
    DT, PT = nyop.dataType, nyop.paramType
    settings = [("iimage_width", WIDTH), ("iimage_height", HEIGHT), ("iimage_width_pitch", WIDTH),
                ("iimage_height_pitch", HEIGHT), ("color_cvt_code", nyop.colorCvtCode.nyopCOLOR_BGR2RGB),
                ("color_space", nyop.colorSpace.nyopCOLOR_SPACE_BT709),
                ("norma_type", nyop.normType.nyopNORM_MINUSMEAN_DIVSTD),  # (x - mean) / std per channel
                ("tensor_type0", nyop.tensorizationType.nyopTENSORIZATION_UINT8)]
    for name, value in settings:
        check(nyop.setNyopOPAttr(op, name, DT.nyopDT_INT, PT.nyopPARAM_ELEMENT, int(value)), name)
    for name, value in (("mean0", 123.675), ("mean1", 116.28), ("mean2", 103.53),
                        ("std0", 58.395), ("std1", 57.12), ("std2", 57.375)):
        check(nyop.setNyopOPAttr(op, name, DT.nyopDT_FLOAT, PT.nyopPARAM_ELEMENT, value), name)
    return op


def main(undo):
    given = arguments("[model folder]   (default: the sample model, ../model)", 1)
    folder = given[0] if given else MODEL
    files = model_files(folder)
    check(nybase.initialize(), "initialize")
    undo.callback(nybase.uninitialize)
    check(nybase.setDevice(0), "setDevice")
    say(nyrt.getVersion())

    with doing(f"loading the model in {folder}"):
        model = nyrt.createModel(*files, "")
    undo.callback(lambda: check(nyrt.destroyModel(model), "destroyModel"))
    check(nyrt.setModelBatchSize(model, BATCH), "setModelBatchSize")
    say(f"model: batch size {nyrt.getModelBatchSize(model)}, {nyrt.getModelInputCount(model)} input(s), "
        f"{nyrt.getModelOutputCount(model)} output(s)")

    graph, ops = op_graph(undo)
    ops.append(nyrt.createGraphInputOp(graph, 1))
    make_fused(ops)
    ops.append(nyrt.createRunModelOp(model))
    input_op, fused, run_model = ops
    check(nyrt.connectOps(input_op, fused), "connectOps (fused op)")
    check(nyrt.connectOps(fused, run_model), "connectOps (run-model op)")
    memory, inputs = [], []  # device memory; the input and output dataset of each input

    def release_inputs():
        # After the stream: inputs it did not report (a failure midway)
        # are the card's until synchronizeDevice answered 0.
        if nyrt.synchronizeDevice(0, 5000) == 0:
            for ds, out in inputs:
                nybase.destroyDatasetAll(ds)
                nybase.destroyDatasetAll(out)
            for block in memory:
                nybase.free(block)

    undo.callback(release_inputs)
    stream = nyrt.createOpStream(graph, nyrt.balance_mode.nyrtBM_ONCE)
    undo.callback(lambda: check(nyrt.destroyOpStream(stream), "destroyOpStream"))
    check(nyrt.registerGetOutput(stream, fused), "registerGetOutput")
    leaf = uid(run_model)
    names = {uid(fused): "fused op", leaf: "run-model op"}
    reports = []  # (op uid, error code, line) of each report
    lock = threading.Lock()

    def on_report(op, input_ds, output, status, user):
        """On the card's thread: notes the report, which main says."""
        op_uid = uid(op)
        sizes = [nybase.getDataBufferSize(nybase.getDatasetBuffer(output, i))
                 for i in range(nybase.getDatasetBufferCount(output))] if output is not None else []
        if output is not None:
            (nybase.destroyDataset if op_uid == leaf else nybase.destroyDatasetAll)(output)
        with lock:
            reports.append((op_uid, status.errorCode,
                            f"  {user}: report of the {names.get(op_uid, op_uid)}, error {status.errorCode}, "
                            f"end {status.isStreamEnd}, output buffer sizes {sizes}"))

    check(nyrt.subscribeStreamReport(stream, on_report, "sample"), "subscribeStreamReport")
    check(nyrt.buildStream(stream), "buildStream")
    say(f"stream built: {nyrt.getStreamCacheNumber(stream)} inputs per batch")

    for n in range(INPUTS):
        image = (np.arange(IN_BYTES, dtype=np.uint32) * (n + 3)).astype(np.uint8)
        device = nybase.malloc(IN_BYTES)
        memory.append(device)
        host = nybase.getHandleFromNumpy(image)
        copied = nybase.memcpy(host, device, IN_BYTES, nybase.copyMemType.nybaseCT_COPY_TO_DEVICE)
        nybase.freeHost(host)
        check(copied, "memcpy")
        ds, _ = buffer_dataset(device, IN_BYTES)
        out = nyrt.requestOutputDataset(stream)
        inputs.append((ds, out))
        memory += [nybase.getDataBufferAddr(nybase.getDatasetBuffer(out, i))
                   for i in range(nybase.getDatasetBufferCount(out))]
        status = nyrt.runStreamAsync(stream, ds, out)
        say(f"input {n}: runStreamAsync -> {status}")
        if status != nyrt.nyrtER_WAIT_MORE_INPUT:
            check(status, "runStreamAsync")
    synced = wait(lambda ms: nyrt.synchronizeStream(stream, ms), SYNC_TIMEOUT)
    with lock:
        came = list(reports)
    for _, _, line in came:
        say(line)
    say(f"synchronizeStream -> {synced}, {len(came)} reports")
    ok = synced == 0 and len(came) == 2 * INPUTS and all(code == 0 for _, code, _ in came)
    say(f"stream sample {'passed' if ok else 'FAILED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(run_main(main))
