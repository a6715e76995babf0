"""Sample of the Python module on the simulated card: a numpy array to device
memory and back, half floats, MD5 digests, and device memory saved to a file.

    PYTHONPATH=build/lib /usr/bin/python3 samples/python/sample.py
"""
import hashlib
import os
import sys
import tempfile

import numpy as np

try:
    import _nystream_pybind11 as nys
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "lib"))
    import _nystream_pybind11 as nys

nybase, nyop = nys.nybase, nys.nyop
CT = nybase.copyMemType


def main():
    print(f"_nystream_pybind11 {nys.__version__}, built {nys.__time_compiled__}")
    assert nybase.initialize() == nybase.ER_SUCCESS
    assert nybase.setDevice(0) == 0
    print(f"base runtime: {nybase.getVersion()}, device {nybase.getDevice()}")

    # A numpy array to device memory and back.
    image = np.arange(64 * 48 * 3, dtype=np.uint32).astype(np.uint8)
    host = nybase.getHandleFromNumpy(image)
    device = nybase.malloc(image.size)
    nybase.memcpy(host, device, image.size, CT.nybaseCT_COPY_TO_DEVICE)
    back = nybase.mallocHost(image.size)
    nybase.memcpy(device, back, image.size, CT.nybaseCT_COPY_FROM_DEVICE)
    round_trip = nybase.getNumpyFromHandle(back, image.size)
    print(f"round trip of {image.size} bytes through device memory: {'equal' if np.array_equal(round_trip, image) else 'DIFFERENT'}")

    # Half floats.
    values = np.array([0.5, 1.0, -2.25, 65504.0, 1e-7], dtype=np.float32)
    halves = nybase.float32ToFloat16Array(values)
    print("float16 bits:", [hex(h) for h in halves], "->", list(nybase.float16ToFloat32Array(halves)))

    # MD5 of host memory and of a file; device memory saved to a file.
    digest = nyop.genBufferMd5sum(back, image.size)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "image.raw")
        nyop.saveHandelToImage(image.size, device, path)
        file_digest = nyop.genFileMd5sum(path)
    print(f"md5 buffer {digest}, saved file {file_digest}, hashlib {hashlib.md5(image.tobytes()).hexdigest()}")

    nybase.free(device)
    nybase.freeHost(host)
    nybase.freeHost(back)
    ok = np.array_equal(round_trip, image) and digest == file_digest == hashlib.md5(image.tobytes()).hexdigest()
    nybase.uninitialize()
    print("sample", "passed" if ok else "FAILED")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
