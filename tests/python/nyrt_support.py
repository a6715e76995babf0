"""Helpers of the nyrt binding tests: the small model of samples/model (its
graph as the tests expect it), copies of its files with a dynamic-model suite
description, the runtime's captured log, and a stream over input op -> fused
op -> run-model op with inputs, a report recorder and its synchronisations
(synchronized, device_synchronized: bounded from the last report)."""
import ctypes
import json
import os
import shutil
from pathlib import Path

import numpy as np

from _nystream_pybind11 import nybase, nyop, nyrt
from wait_support import PATIENCE_MS, eventually, timely

# Not taken from conftest: the exit test's child processes import this
# module without pytest.
ROOT = Path(__file__).resolve().parents[2]

MODEL_DIR = ROOT / "samples" / "model"
MODEL_FILES = tuple(str(MODEL_DIR / name) for name in ("model.so", "model.json", "model.params"))

# The graph of samples/model/model.json: input "data", outputs float16 [1, 10]
# and float32 [1, 5, 4]; the card takes batches of up to 8.
MODEL_INPUTS = [[1, 3, 32, 32]]
MODEL_OUTPUTS = [([1, 10], nybase.dType.nybaseDT_FLOAT16, 20), ([1, 5, 4], nybase.dType.nybaseDT_FLOAT32, 80)]
MODEL_MAX_BATCH = 8

RT_CHANNEL = 3
ERROR = 4


def child_status(pid):
    """The exit status of a forked child, or "hung" (then killed) when it has
    not ended within the tests' patience."""
    waited = [0, 0]  # (the child's pid once it ended, else 0; its status)

    def ended():
        waited[:] = os.waitpid(pid, os.WNOHANG)
        return waited[0] != 0

    if eventually(ended):
        return os.waitstatus_to_exitcode(waited[1])
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"


def shape(dims, ndims=None):
    s = nybase.shape()
    s.ndims = len(dims) if ndims is None else ndims
    s.shapes = list(dims)
    return s


def write_suite(folder, name="suite.json"):
    """A dynamic-model suite of one module, a copy of the sample model, in
    `folder`; the suite file's path as str."""
    for source in MODEL_FILES:
        shutil.copy(source, folder)
    suite = {"module_name": "mod", "module_num": 1, "shape_ranges": "[]", "shared_params": "",
             "mod0": ["model.so", "model.params", "model.json"]}
    path = folder / name
    path.write_text(json.dumps(suite))
    return str(path)


def static_model(batch=None):
    """The sample model; loaded with `batch` when given."""
    assert nybase.setDevice(0) == 0
    model = nyrt.createModel(*MODEL_FILES, "")
    if batch is not None:
        assert nyrt.setModelBatchSize(model, batch) == 0
    return model


def rt_errors(sim):
    """Texts of the runtime's captured ERROR records."""
    return [r.text for r in sim.logRecords() if r.channel == RT_CHANNEL and r.level >= ERROR]


# ---- streams ----

_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

FUSED = nyop.opType.nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR
# A 32x24 RGB image into the model's [1, 3, 32, 32] uint8 input: the tensor
# takes 4 bytes per pixel, 3072 bytes.
FUSED_SETTINGS = [("iimage_width", 32), ("iimage_height", 24), ("iimage_width_pitch", 32),
                  ("iimage_height_pitch", 24), ("color_cvt_code", 3), ("color_space", 0), ("norma_type", 3),
                  ("tensor_type0", 1)]
IN_BYTES = 32 * 24 * 3
OUT_BYTES = [size for _, _, size in MODEL_OUTPUTS]


def synchronized(stream):
    """Waits until every input run on the stream was reported (up to
    PATIENCE_MS); the status. A synchronisation that finds the work done
    only at its time-out still succeeds: it fails the test where it took
    WAKE_S."""
    return timely("synchronizeStream", nyrt.synchronizeStream, stream, PATIENCE_MS)


def device_synchronized(device=0):
    """Waits until every stream of the device is done (up to PATIENCE_MS);
    the status, as synchronized()."""
    return timely(f"synchronizeDevice of device {device}", nyrt.synchronizeDevice, device, PATIENCE_MS)


def address(capsule):
    """The pointer of a handle (0 for None)."""
    return 0 if capsule is None else _capsule_pointer(capsule, None)


def op_uid(op):
    return nyop.getNyopOPAttrUint32(op, "uid", nyop.dataType.nyopDT_UINT_32)


def buffers(dataset):
    return [nybase.getDatasetBuffer(dataset, i) for i in range(nybase.getDatasetBufferCount(dataset))]


def dataset_bytes(sim, dataset):
    """The device bytes of every buffer of a dataset."""
    return [sim.readDevice(0, address(nybase.getDataBufferAddr(b)), nybase.getDataBufferSize(b))
            for b in buffers(dataset)]


class Pipeline:
    """Input op -> fused op -> run-model op of the sample model loaded at
    `batch` (the stream's cache number), and a stream over the graph on
    device 0; the fused op reports too when `report_fused`."""

    def __init__(self, batch, report_fused=True, build=True):
        assert nybase.setDevice(0) == 0
        self.model = static_model(batch)
        self.graph = nyrt.createOpGraph()
        self.input = nyrt.createGraphInputOp(self.graph, 1)
        self.fused = nyop.createOp(FUSED)
        for name, value in FUSED_SETTINGS:
            assert nyop.setNyopOPAttr(self.fused, name, nyop.dataType.nyopDT_INT, nyop.paramType.nyopPARAM_ELEMENT,
                                      value) == 0, name
        assert nyrt.connectOps(self.input, self.fused) == 0
        self.run_model = nyrt.createRunModelOp(self.model)
        assert nyrt.connectOps(self.fused, self.run_model) == 0
        self.stream = nyrt.createOpStream(self.graph, nyrt.balance_mode.nyrtBM_ONCE)
        self.memory = []
        self.destroyed = False
        self.closed = False
        if report_fused:
            assert nyrt.registerGetOutput(self.stream, self.fused) == 0
        if build:
            assert nyrt.buildStream(self.stream) == 0

    def inputs(self, count):
        """`count` (input dataset, output dataset) pairs; input n holds a
        pattern of n."""
        info = nybase.deviceInfo()
        info.deviceType, info.deviceIdx = nybase.deviceType.nybaseDE_NYDEV, 0
        pairs = []
        for n in range(count):
            memory = nybase.malloc(IN_BYTES)
            self.memory.append(memory)
            pattern = np.arange(IN_BYTES, dtype=np.uint32).astype(np.uint8) * (n + 1)
            host = nybase.getHandleFromNumpy(pattern)
            assert nybase.memcpy(host, memory, IN_BYTES, nybase.copyMemType.nybaseCT_COPY_TO_DEVICE) == 0
            nybase.freeHost(host)
            ds = nybase.createDataset(nybase.datasetMode.nybaseDM_BUFFER)
            assert nybase.addDatasetBuffer(ds, nybase.createDataBuffer(info, memory, IN_BYTES)) == 0
            out = nyrt.requestOutputDataset(self.stream)
            self.memory += [nybase.getDataBufferAddr(b) for b in buffers(out)]
            pairs.append((ds, out))
        return pairs

    def memory_released(self):
        """The device memory of the inputs made so far went with a reset of
        the device: close() does not free it again."""
        self.memory = []

    def destroy_stream(self):
        if not self.destroyed:
            self.destroyed = True
            assert nyrt.destroyOpStream(self.stream) == 0

    def close(self):
        """Destroys everything of the pipeline and frees its inputs' memory;
        once (a test that checks what is left closes its pipelines itself)."""
        if self.closed:
            return
        self.closed = True
        self.destroy_stream()
        assert nyrt.destroyOpGraph(self.graph) == 0
        for op in (self.input, self.fused, self.run_model):
            nyop.destroyOp(op)
        assert nyrt.destroyModel(self.model) == 0
        for memory in self.memory:
            nybase.free(memory)


class Recorder:
    """A report callable: records (op uid, input address, errorCode,
    isStreamEnd, userData) per report and releases the report's dataset as
    its owner must (a leaf op's report lists the caller's buffers; other
    reports' buffers were made for the report)."""

    def __init__(self, pipeline, on_report=None):
        self.leaf = op_uid(pipeline.run_model)
        self.calls = []
        self.on_report = on_report

    def __call__(self, op, input, output, status, user):
        uid = op_uid(op)
        self.calls.append((uid, address(input), status.errorCode, status.isStreamEnd, user))
        if self.on_report is not None:
            self.on_report(uid, input, output)
        if output is not None:
            (nybase.destroyDataset if uid == self.leaf else nybase.destroyDatasetAll)(output)
