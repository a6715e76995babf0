"""MD5 digests of files and buffers, and device memory saved to a file."""
import hashlib
import os

import numpy as np
import pytest

import _nystream_pybind11 as m

nb, nyop = m.nybase, m.nyop
SIZES = [0, 1, 55, 56, 63, 64, 65, 1 << 20 | 3]


def payload(n):
    return np.random.default_rng(n).integers(0, 256, n, dtype=np.uint8).tobytes()


@pytest.mark.parametrize("size", SIZES)
def test_file_md5_against_hashlib(tmp_path, size):
    p = tmp_path / "f.bin"
    p.write_bytes(payload(size))
    assert nyop.genFileMd5sum(str(p)) == hashlib.md5(payload(size)).hexdigest()


@pytest.mark.parametrize("size", SIZES[1:])
def test_buffer_md5_against_hashlib(size):
    h = nb.getHandleFromNumpy(np.frombuffer(payload(size), dtype=np.uint8))
    assert nyop.genBufferMd5sum(h, size) == hashlib.md5(payload(size)).hexdigest()
    nb.freeHost(h)


def test_md5_of_abc_matches_between_file_and_buffer(tmp_path):
    p = tmp_path / "abc"
    p.write_bytes(b"abc")
    h = nb.getHandleFromNumpy(np.frombuffer(b"abc", dtype=np.uint8))
    assert nyop.genFileMd5sum(str(p)) == nyop.genBufferMd5sum(h, 3) == "900150983cd24fb0d6963f7d28e17f72"
    nb.freeHost(h)


def test_file_md5_failures(tmp_path, capfd):
    missing = tmp_path / "missing"
    with pytest.raises(RuntimeError):
        nyop.genFileMd5sum(str(missing))
    assert capfd.readouterr().err == f"failed to open {missing}\n"
    with pytest.raises(RuntimeError):
        nyop.genFileMd5sum(str(tmp_path))  # a directory opens but does not read


@pytest.mark.parametrize("size", [0, -1])
def test_buffer_md5_refuses_empty_sizes(size):
    h = nb.mallocHost(4)
    with pytest.raises(RuntimeError):
        nyop.genBufferMd5sum(h, size)
    with pytest.raises(RuntimeError):
        nyop.genBufferMd5sum(None, 4)
    nb.freeHost(h)


@pytest.fixture
def device_bytes():
    data = bytes(range(7, 7 + 16))
    host = nb.getHandleFromNumpy(np.frombuffer(data, dtype=np.uint8))
    dev = nb.malloc(len(data))
    assert nb.memcpy(host, dev, len(data), nb.copyMemType.nybaseCT_COPY_TO_DEVICE) == 0
    yield dev, data
    nb.free(dev)
    nb.freeHost(host)


def test_save_writes_the_bytes_and_truncates(tmp_path, device_bytes):
    dev, data = device_bytes
    p = tmp_path / "img.raw"
    p.write_bytes(b"x" * 100)
    assert nyop.saveHandelToImage(16, dev, str(p)) is None
    assert p.read_bytes() == data
    assert nyop.saveHandelToImage(4, dev, str(p)) is None
    assert p.read_bytes() == data[:4]


def test_save_failures_leave_files_alone(sim, tmp_path, device_bytes):
    dev, _ = device_bytes
    p = tmp_path / "img.raw"
    p.write_bytes(b"keep")
    sim.failCall("nybaseMemcpy", 1, 5)
    with pytest.raises(RuntimeError, match=r"^memcpy error, ret: 5\.$"):
        nyop.saveHandelToImage(16, dev, str(p))
    assert p.read_bytes() == b"keep"
    with pytest.raises(RuntimeError):
        nyop.saveHandelToImage(-1, dev, str(p))
    assert p.read_bytes() == b"keep"
    with pytest.raises(RuntimeError):
        nyop.saveHandelToImage(16, dev, str(tmp_path / "no" / "such" / "dir"))
    with pytest.raises(ValueError, match="embedded null byte"):
        nyop.saveHandelToImage(16, dev, str(p) + "\0tail")
    assert p.read_bytes() == b"keep"
    with pytest.raises(TypeError):
        nyop.saveHandelToImage(16, dev, 5)


# A file that cannot be made or written: the text names it and says why,
# also where the path is longer than the texts of a failed status.
SAVE_FAILURES = [
    ("no such folder", lambda d: str(d / "no" / "such" / "dir"), "failed to open {path}: No such file or directory"),
    ("a long path", lambda d: str(d / ("x" * 200) / "image.raw"), "failed to open {path}: No such file or directory"),
    ("a full disk", lambda d: "/dev/full", "failed to write {path}: No space left on device"),
]


@pytest.mark.parametrize("make, text", [c[1:] for c in SAVE_FAILURES], ids=[c[0] for c in SAVE_FAILURES])
def test_a_failed_save_says_why(make, text, tmp_path, device_bytes):
    dev, _ = device_bytes
    path = make(tmp_path)
    if path.startswith("/dev/") and not os.path.exists(path):
        pytest.skip(f"no {path} here")
    with pytest.raises(RuntimeError) as raised:
        nyop.saveHandelToImage(16, dev, path)
    assert str(raised.value) == text.format(path=path)
