"""Datasets, data buffers and logging of nybase."""
import pytest

import _nystream_pybind11 as m

nb = m.nybase
BUFFER = nb.datasetMode.nybaseDM_BUFFER
TENSOR = nb.datasetMode.nybaseDM_TENSOR


def nydev_info():
    info = nb.deviceInfo()
    info.deviceType = nb.deviceType.nybaseDE_NYDEV
    return info


def new_buffer(size=64):
    return nb.createDataBuffer(nydev_info(), nb.malloc(size), size)


def new_tensor():
    s = nb.shape()
    s.ndims, s.shapes = 1, [4]
    return nb.createTensor(nydev_info(), s, nb.dType.nybaseDT_UINT8)


def test_device_info_record():
    info = nb.deviceInfo()
    assert info.deviceIdx == 0 and int(info.deviceType) == 0
    info.deviceType = nb.deviceType.nybaseDE_NYDEV
    info.deviceIdx = 3
    assert info.deviceType == nb.deviceType.nybaseDE_NYDEV and info.deviceIdx == 3


@pytest.mark.parametrize("mode,add,other", [
    (BUFFER, lambda ds: nb.addDatasetBuffer(ds, new_buffer()), lambda ds: nb.addDatasetTensor(ds, new_tensor())),
    (TENSOR, lambda ds: nb.addDatasetTensor(ds, new_tensor()), lambda ds: nb.addDatasetBuffer(ds, new_buffer())),
])
def test_dataset_mode_rules(mode, add, other):
    ds = nb.createDataset(mode)
    mode_back = nb.getDatasetMode(ds)
    assert isinstance(mode_back, nb.datasetMode) and mode_back == mode
    assert add(ds) == 0
    assert other(ds) != 0
    count = nb.getDatasetBufferCount if mode == BUFFER else nb.getDatasetTensorCount
    assert count(ds) == 1
    assert nb.clearDataset(ds) == 0 and count(ds) == 0
    assert nb.destroyDataset(ds) == 0
    with pytest.raises(TypeError):
        nb.createDataset(0)


def test_dataset_elements_by_index(sim):
    ds = nb.createDataset(BUFFER)
    b = new_buffer(32)
    nb.addDatasetBuffer(ds, b)
    assert nb.getHandleAddress(nb.getDatasetBuffer(ds, 0)) == nb.getHandleAddress(b)
    assert nb.getDataBufferSize(nb.getDatasetBuffer(ds, 0)) == 32
    sim.clearJournal()
    with pytest.raises(RuntimeError, match=r"^get dataset buffer error, ret: \d+\.$"):
        nb.getDatasetBuffer(ds, -1)
    call = [c for c in sim.journal() if c.function == "nybaseGetDatasetBuffer"][0]
    assert call.args[1] == 2**64 - 1  # the signed index -1 reached the base runtime
    td = nb.createDataset(TENSOR)
    t = new_tensor()
    nb.addDatasetTensor(td, t)
    assert nb.getHandleAddress(nb.getDatasetTensor(td, 0)) == nb.getHandleAddress(t)
    with pytest.raises(RuntimeError, match=r"^get dataset tensor error, ret: \d+\.$"):
        nb.getDatasetTensor(td, 1)
    assert nb.destroyDatasetAll(td) == 0 and nb.destroyDatasetAll(ds) == 0


def test_destroy_dataset_all_against_destroy_dataset():
    keep = nb.createDataset(BUFFER)
    kept = new_buffer(16)
    nb.addDatasetBuffer(keep, kept)
    assert nb.destroyDataset(keep) == 0
    assert nb.getDataBufferSize(kept) == 16  # the buffer outlives its dataset
    gone = nb.createDataset(BUFFER)
    lost = new_buffer(16)
    nb.addDatasetBuffer(gone, lost)
    assert nb.destroyDatasetAll(gone) == 0
    with pytest.raises(RuntimeError, match="^get data buffer size error"):
        nb.getDataBufferSize(lost)
    assert nb.destroyDataBuffer(kept) == 0


def test_data_buffer_fill_and_update():
    addr = nb.malloc(64)
    b = nb.createDataBuffer(nydev_info(), addr, 64)
    assert nb.getHandleAddress(nb.getDataBufferAddr(b)) == nb.getHandleAddress(addr)
    info = nb.deviceInfo()
    assert nb.getDataBufferDeviceInfo(b, info) == 0
    assert info.deviceType == nb.deviceType.nybaseDE_NYDEV and info.deviceIdx == 0
    assert nb.getDataBufferDeviceInfo(b, None) != 0
    host = nb.mallocHost(8)
    cpu = nb.deviceInfo()
    cpu.deviceType = nb.deviceType.nybaseDE_CPU
    assert nb.updateDataBuffer(b, cpu, host, 8) == 0
    assert nb.getDataBufferSize(b) == 8
    assert nb.getDataBufferDeviceInfo(b, info) == 0 and info.deviceType == nb.deviceType.nybaseDE_CPU
    assert nb.destroyDataBuffer(b) == 0
    assert nb.free(addr) == 0 and nb.freeHost(host) == 0


def test_tensor_functions():
    data = nb.malloc(16)
    s = nb.shape()
    s.ndims, s.shapes = 2, [2, 4]
    t = nb.createTensorWithDataHandle(nydev_info(), s, nb.dType.nybaseDT_UINT16, data, False)
    assert nb.getHandleAddress(nb.getTensorDataHandle(t)) == nb.getHandleAddress(data)
    assert nb.getTensorSize(t) == 16
    assert nb.getTensorDataType(t) == nb.dType.nybaseDT_UINT16
    assert nb.setTensorDataType(t, nb.dType.nybaseDT_INT16) == 0
    assert nb.getTensorDataType(t) == nb.dType.nybaseDT_INT16
    info = nb.deviceInfo()
    assert nb.getTensorDeviceInfo(t, info) == 0 and info.deviceType == nb.deviceType.nybaseDE_NYDEV
    assert nb.getTensorDeviceInfo(t, None) != 0
    assert nb.setTensorDataHandle(t, data, False) == 0
    assert nb.destroyTensor(t) == 0 and nb.free(data) == 0


def test_contexts():
    ctx = nb.createContext(0)
    assert nb.setCurrentContext(ctx) == 0
    assert nb.getHandleAddress(nb.getCurrentContext()) == nb.getHandleAddress(ctx)
    assert nb.destroyContext(ctx) == 0
    assert nb.destroyContext(None) != 0


# ---- logging ----

INFO = (nb.logChannel.nybaseLC_APP, nb.logLevel.nybaseLL_INFO)


@pytest.mark.parametrize("message,logged", [("100% %s %n %d", "100% %s %n %d"), ("plain", "plain"), (None, "")])
def test_log_message_record(sim, message, logged):
    sim.captureLogs(True)
    assert nb.initLogger() == 0
    assert nb.logMessage(nb.logChannel.nybaseLC_MR, nb.logLevel.nybaseLL_WARN, message) == 0
    (rec,) = sim.logRecords()
    assert (rec.channel, rec.level, rec.text) == (3, 3, logged)
    assert rec.function == "operator()" and rec.line == 37
    assert rec.file.endswith("nybase/python/src/log.cpp")


def test_log_enumerations_only():
    with pytest.raises(TypeError):
        nb.logMessage(0, nb.logLevel.nybaseLL_INFO, "x")
    with pytest.raises(RuntimeError, match="^$"):
        nb.logMessage(nb.logChannel.nybaseLC_APP, None, "x")
    assert [int(v) for v in nb.logLevel.__members__.values()] == list(range(7))
    assert [int(v) for v in nb.logChannel.__members__.values()] == list(range(9))
