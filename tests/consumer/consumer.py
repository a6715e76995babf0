"""The kit from Python: the sample model behind a fused pre-processing op, run
as a stream of four 32x24 RGB images.  usage: consumer.py <model folder>"""
import os, sys, threading
import numpy as np
import _nystream_pybind11 as nys

nybase, nyop, nyrt = nys.nybase, nys.nyop, nys.nyrt
nybase.initialize()
model = nyrt.createModel(*(os.path.join(sys.argv[1], f) for f in ("model.so", "model.json", "model.params")), "")
assert nyrt.setModelBatchSize(model, 2) == 0  # inputs per run of the model
graph = nyrt.createOpGraph()
input_op, fused = nyrt.createGraphInputOp(graph, 1), nyop.createOp(nyop.opType.nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR)
# Tensor type 1 rounds width and height up to 8 and writes 4 bytes a pixel: 32 x 24 x 4 = 3072 bytes, the model's
# 1x3x32x32 uint8 input. norma_type 3: (x - mean) / std per channel.
DT, PT = nyop.dataType, nyop.paramType
for name, value in (("iimage_width", 32), ("iimage_height", 24), ("iimage_width_pitch", 32), ("iimage_height_pitch", 24),
                    ("color_cvt_code", nyop.colorCvtCode.nyopCOLOR_BGR2RGB),
                    ("color_space", nyop.colorSpace.nyopCOLOR_SPACE_BT709),
                    ("norma_type", nyop.normType.nyopNORM_MINUSMEAN_DIVSTD),
                    ("tensor_type0", nyop.tensorizationType.nyopTENSORIZATION_UINT8)):
    assert nyop.setNyopOPAttr(fused, name, DT.nyopDT_INT, PT.nyopPARAM_ELEMENT, int(value)) == 0
for name, value in (("mean0", 123.675), ("mean1", 116.28), ("mean2", 103.53), ("std0", 58.395), ("std1", 57.12),
                    ("std2", 57.375)):
    assert nyop.setNyopOPAttr(fused, name, DT.nyopDT_FLOAT, PT.nyopPARAM_ELEMENT, value) == 0
run_model = nyrt.createRunModelOp(model)
assert nyrt.connectOps(input_op, fused) == 0 and nyrt.connectOps(fused, run_model) == 0
stream = nyrt.createOpStream(graph, nyrt.balance_mode.nyrtBM_ONCE)
reports, lock = [], threading.Lock()

def on_report(op, input_ds, output, status, user):  # on the card's thread; a leaf op's output lists our buffers
    with lock:
        reports.append(status.errorCode)
    nybase.destroyDataset(output)

assert nyrt.subscribeStreamReport(stream, on_report, None) == 0 and nyrt.buildStream(stream) == 0
card, pairs = nybase.deviceInfo(), []
card.deviceType, card.deviceIdx = nybase.deviceType.nybaseDE_NYDEV, 0
for n in range(4):
    image = np.full(32 * 24 * 3, 40 * n, dtype=np.uint8)
    memory, host = nybase.malloc(image.size), nybase.getHandleFromNumpy(image)
    nybase.memcpy(host, memory, image.size, nybase.copyMemType.nybaseCT_COPY_TO_DEVICE)
    nybase.freeHost(host)
    dataset = nybase.createDataset(nybase.datasetMode.nybaseDM_BUFFER)
    nybase.addDatasetBuffer(dataset, nybase.createDataBuffer(card, memory, image.size))
    pairs.append((dataset, nyrt.requestOutputDataset(stream)))
    assert nyrt.runStreamAsync(stream, *pairs[-1]) in (nyrt.nyrtER_SUCCESS, nyrt.nyrtER_WAIT_MORE_INPUT)
assert nyrt.synchronizeStream(stream, 60000) == 0  # only a card that never reports takes a minute
print(f"consumer.py: {reports.count(0)} of {len(pairs)} inputs ran through the model")
assert nyrt.destroyOpStream(stream) == 0 and nyrt.destroyOpGraph(graph) == 0
for op in (input_op, fused, run_model):
    nyop.destroyOp(op)
assert nyrt.destroyModel(model) == 0
for dataset in (d for pair in pairs for d in pair):  # device memory first, then the dataset with its buffers
    for i in range(nybase.getDatasetBufferCount(dataset)):
        nybase.free(nybase.getDataBufferAddr(nybase.getDatasetBuffer(dataset, i)))
    nybase.destroyDatasetAll(dataset)
nybase.uninitialize()
sys.exit(0 if reports == [0] * len(pairs) else 1)
