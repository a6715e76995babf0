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
recycled with the batch, so copy what you keep before returning).
"""
import os
import sys
import threading

import numpy as np

from sample_module import nys  # first: it finds the kit's module for the helpers below
from sample_datasets import buffer_dataset

nybase, nyop, nyrt = nys.nybase, nys.nyop, nys.nyrt

DEFAULT_MODEL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "model")
# Tensor type 1 rounds width and height up to 8 and writes 4 bytes a pixel:
# 32 x 24 x 4 = 3072 bytes, the model's 1x3x32x32 uint8 input.
WIDTH, HEIGHT = 32, 24
IN_BYTES = WIDTH * HEIGHT * 3
BATCH = 2
INPUTS = 4


def uid(op):
    return nyop.getNyopOPAttrUint32(op, "uid", nyop.dataType.nyopDT_UINT_32)


def make_fused():
    op = nyop.createOp(nyop.opType.nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR)
    DT, PT = nyop.dataType, nyop.paramType
    settings = [("iimage_width", WIDTH), ("iimage_height", HEIGHT), ("iimage_width_pitch", WIDTH),
                ("iimage_height_pitch", HEIGHT), ("color_cvt_code", nyop.colorCvtCode.nyopCOLOR_BGR2RGB),
                ("color_space", nyop.colorSpace.nyopCOLOR_SPACE_BT709),
                ("norma_type", nyop.normType.nyopNORM_MINUSMEAN_DIVSTD),  # (x - mean) / std per channel
                ("tensor_type0", nyop.tensorizationType.nyopTENSORIZATION_UINT8)]
    for name, value in settings:
        assert nyop.setNyopOPAttr(op, name, DT.nyopDT_INT, PT.nyopPARAM_ELEMENT, int(value)) == 0, name
    for name, value in (("mean0", 123.675), ("mean1", 116.28), ("mean2", 103.53),
                        ("std0", 58.395), ("std1", 57.12), ("std2", 57.375)):
        assert nyop.setNyopOPAttr(op, name, DT.nyopDT_FLOAT, PT.nyopPARAM_ELEMENT, value) == 0, name
    return op


def main():
    if len(sys.argv) > 2 or (len(sys.argv) == 2 and sys.argv[1].startswith("-")):
        print("usage: stream_sample.py [model folder]   (default: the sample model, ../model)", file=sys.stderr)
        return 2
    model_folder = sys.argv[1] if len(sys.argv) == 2 else DEFAULT_MODEL
    assert nybase.initialize() == nybase.ER_SUCCESS
    assert nybase.setDevice(0) == 0
    print(nyrt.getVersion())

    files = [os.path.join(model_folder, name) for name in ("model.so", "model.json", "model.params")]
    model = nyrt.createModel(*files, "")
    assert nyrt.setModelBatchSize(model, BATCH) == 0
    print(f"model: batch size {nyrt.getModelBatchSize(model)}, {nyrt.getModelInputCount(model)} input(s), "
          f"{nyrt.getModelOutputCount(model)} output(s)")

    graph = nyrt.createOpGraph()
    input_op = nyrt.createGraphInputOp(graph, 1)
    fused = make_fused()
    run_model = nyrt.createRunModelOp(model)
    assert nyrt.connectOps(input_op, fused) == 0 and nyrt.connectOps(fused, run_model) == 0
    stream = nyrt.createOpStream(graph, nyrt.balance_mode.nyrtBM_ONCE)
    assert nyrt.registerGetOutput(stream, fused) == 0
    leaf = uid(run_model)
    names = {uid(fused): "fused op", leaf: "run-model op"}
    reports = []
    lock = threading.Lock()

    def on_report(op, input_ds, output, status, user):
        op_uid = uid(op)
        sizes = [nybase.getDataBufferSize(nybase.getDatasetBuffer(output, i))
                 for i in range(nybase.getDatasetBufferCount(output))] if output is not None else []
        print(f"  {user}: report of the {names.get(op_uid, op_uid)}, error {status.errorCode}, "
              f"end {status.isStreamEnd}, output buffer sizes {sizes}")
        if output is not None:
            (nybase.destroyDataset if op_uid == leaf else nybase.destroyDatasetAll)(output)
        with lock:
            reports.append((op_uid, status.errorCode))

    assert nyrt.subscribeStreamReport(stream, on_report, "sample") == 0
    assert nyrt.buildStream(stream) == 0
    print(f"stream built: {nyrt.getStreamCacheNumber(stream)} inputs per batch")

    info = nybase.deviceInfo()
    info.deviceType, info.deviceIdx = nybase.deviceType.nybaseDE_NYDEV, 0
    memory, inputs = [], []
    for n in range(INPUTS):
        image = (np.arange(IN_BYTES, dtype=np.uint32) * (n + 3)).astype(np.uint8)
        device = nybase.malloc(IN_BYTES)
        host = nybase.getHandleFromNumpy(image)
        nybase.memcpy(host, device, IN_BYTES, nybase.copyMemType.nybaseCT_COPY_TO_DEVICE)
        nybase.freeHost(host)
        ds, _ = buffer_dataset(device, IN_BYTES)
        out = nyrt.requestOutputDataset(stream)
        memory.append(device)
        memory += [nybase.getDataBufferAddr(nybase.getDatasetBuffer(out, i))
                   for i in range(nybase.getDatasetBufferCount(out))]
        inputs.append((ds, out))
        status = nyrt.runStreamAsync(stream, ds, out)
        print(f"input {n}: runStreamAsync -> {status}")
        assert status in (nyrt.nyrtER_SUCCESS, nyrt.nyrtER_WAIT_MORE_INPUT)
    synced = nyrt.synchronizeStream(stream, 5000)
    print(f"synchronizeStream -> {synced}, {len(reports)} reports")

    assert nyrt.destroyOpStream(stream) == 0
    assert nyrt.destroyOpGraph(graph) == 0
    for op in (input_op, fused, run_model):
        nyop.destroyOp(op)
    assert nyrt.destroyModel(model) == 0
    for ds, out in inputs:
        nybase.destroyDatasetAll(ds)
        nybase.destroyDatasetAll(out)
    for block in memory:
        nybase.free(block)
    nybase.uninitialize()
    ok = synced == 0 and len(reports) == 2 * INPUTS and all(code == 0 for _, code in reports)
    print("stream sample", "passed" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
