"""Datasets of the samples: one device buffer over existing device memory."""
from _nystream_pybind11 import nybase


def buffer_dataset(memory, size):
    """A buffer-mode dataset holding one buffer of `size` bytes at `memory`."""
    info = nybase.deviceInfo()
    info.deviceType, info.deviceIdx = nybase.deviceType.nybaseDE_NYDEV, nybase.getDevice()
    dataset = nybase.createDataset(nybase.datasetMode.nybaseDM_BUFFER)
    buffer = nybase.createDataBuffer(info, memory, size)
    nybase.addDatasetBuffer(dataset, buffer)
    return dataset, buffer
