"""Memory, copies, byte utilities and half floats of nybase."""
import numpy as np
import pytest

import _nystream_pybind11 as m
from conftest import run_isolated

nb = m.nybase
CT = nb.copyMemType


def test_numpy_to_host_to_device_and_back():
    data = np.arange(1000, dtype=np.uint32).view(np.uint8)  # any dtype is cast to uint8
    host = nb.getHandleFromNumpy(data.astype(np.uint8))
    n = data.size
    dev = nb.malloc(n)
    back = nb.mallocHost(n)
    assert nb.memset(dev, 0x5A, n) == 0
    assert nb.memcpy(host, dev, n, CT.nybaseCT_COPY_TO_DEVICE) == 0
    dev2 = nb.malloc(n)
    assert nb.memcpy(dev, dev2, n, CT.nybaseCT_COPY_DEVICE_TO_DEVICE) == 0
    assert nb.memcpy(dev2, back, n, CT.nybaseCT_COPY_FROM_DEVICE) == 0
    out = nb.getNumpyFromHandle(back, n)
    assert out.dtype == np.uint8 and out.ndim == 1
    assert np.array_equal(out, data.astype(np.uint8))
    # The result owns its data: later changes of the memory do not show.
    nb.memcpy(dev, back, n, CT.nybaseCT_COPY_FROM_DEVICE)
    assert np.array_equal(out, data.astype(np.uint8))
    assert nb.memcpy(None, back, n, CT.nybaseCT_COPY_FROM_DEVICE) != 0
    for h in (dev, dev2):
        assert nb.free(h) == 0
    for h in (host, back):
        assert nb.freeHost(h) == 0


def test_model_memory_and_device_copies():
    a = nb.mallocModelInOut(32)
    b = nb.malloc(32)
    assert nb.memcpyDevices(a, 0, b, 0, 32) == 0
    assert nb.memcpyDevices(a, 0, b, 7, 32) != 0
    assert nb.freeModelInOut(a) == 0 and nb.free(b) == 0


def test_float16_array_from_handle():
    values = np.array([1, 2, 3, 4], dtype=np.uint16)
    h = nb.getHandleFromNumpy(values.view(np.uint8))
    out = nb.getFloat16Array(h, 7)
    assert out.dtype == np.uint16 and list(out) == [1, 2, 3]
    nb.freeHost(h)


def test_strided_arrays_equal_contiguous_ones():
    base = np.arange(64, dtype=np.uint8).reshape(8, 8)
    strided = base[::2, 1::3]
    h1 = nb.getHandleFromNumpy(strided)
    h2 = nb.getHandleFromNumpy(np.ascontiguousarray(strided))
    assert np.array_equal(nb.getNumpyFromHandle(h1, strided.size), nb.getNumpyFromHandle(h2, strided.size))
    assert np.array_equal(nb.getNumpyFromHandle(h1, strided.size), strided.ravel())
    nb.freeHost(h1)
    nb.freeHost(h2)
    f = np.linspace(-2, 2, 24, dtype=np.float32).reshape(2, 3, 4)
    assert np.array_equal(nb.float32ToFloat16Array(f[:, ::2, ::-1]),
                          nb.float32ToFloat16Array(np.ascontiguousarray(f[:, ::2, ::-1]).ravel()))
    two_by_three = nb.float16ToFloat32Array(np.zeros((2, 3), dtype=np.uint16))
    assert two_by_three.shape == (6,) and two_by_three.dtype == np.float32


def test_none_handle_in_byte_utilities():
    r = run_isolated("""
        import numpy as np, _nystream_pybind11 as m
        nb = m.nybase
        for call in (lambda: nb.getNumpyFromHandle(None, 4), lambda: nb.getFloat16Array(None, 4)):
            try:
                call()
                raise SystemExit("no error")
            except RuntimeError:
                pass
        assert nb.getNumpyFromHandle(None, 0).size == 0
        assert nb.getFloat16Array(None, 0).size == 0
        print("ok")
    """)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr


@pytest.fixture
def file_of(tmp_path):
    def make(nbytes, name="data.bin"):
        p = tmp_path / name
        p.write_bytes(bytes(range(256)) * (nbytes // 256) + bytes(range(nbytes % 256)))
        return p
    return make


def test_handle_from_file_exact_and_long(file_of):
    for file_size, size in ((100, 100), (300, 10)):
        p = file_of(file_size)
        h = nb.getHandleFromFile(str(p), size)
        assert nb.getNumpyFromHandle(h, size).tobytes() == p.read_bytes()[:size]
        assert nb.freeHost(h) == 0
    assert nb.getHandleFromFile(str(file_of(4)).encode(), 4) is not None  # bytes paths too


def test_handle_from_file_failures(sim, file_of, tmp_path):
    short = file_of(10)
    with pytest.raises(RuntimeError) as err:
        nb.getHandleFromFile(str(short), 11)
    # Texts with a path are cut to the 100-byte buffer they are formatted into.
    assert str(err.value) == f"Error: Failed to read file  {short}, size is not as expected"[:99]
    with pytest.raises(RuntimeError, match=r"^Failed to open file\.$"):
        nb.getHandleFromFile(str(tmp_path / "missing"), 4)
    with pytest.raises(RuntimeError, match="^Failed to malloc memory for file "):
        nb.getHandleFromFile(str(short), -1)
    with pytest.raises(RuntimeError, match="^Error: Failed to read file  "):
        nb.getHandleFromFile(str(tmp_path), 4)  # a directory
    with pytest.raises(ValueError, match="embedded null byte"):
        nb.getHandleFromFile(str(short) + "\0x", 4)
    sim.failCall("nybaseMallocHost", 1, 101004)
    assert nb.getHandleFromFile(str(short), 10) is None


def test_handle_from_file_long_path_text_is_cut(tmp_path):
    deep = tmp_path / ("d" * 200)
    deep.mkdir()
    p = deep / ("f" * 100)
    p.write_bytes(b"abc")
    assert len(str(p)) > 300
    with pytest.raises(RuntimeError) as err:
        nb.getHandleFromFile(str(p), 4)
    full = f"Error: Failed to read file  {p}, size is not as expected"
    assert str(err.value) == full[:99]


# ---- half floats ----

def test_every_float16_pattern():
    bits = np.arange(65536, dtype=np.uint16)
    got = nb.float16ToFloat32Array(bits)
    want = bits.view(np.float16).astype(np.float32)
    nan = np.isnan(want)
    assert np.array_equal(np.isnan(got), nan)
    assert np.array_equal(got[~nan].view(np.uint32), want[~nan].view(np.uint32))  # -0.0 kept
    # The same patterns as a float16 array are taken by their bits.
    assert np.array_equal(nb.float16ToFloat32Array(bits.view(np.float16)).view(np.uint32), got.view(np.uint32))
    for b in (0x0000, 0x8000, 0x0001, 0x03FF, 0x3C00, 0x7BFF, 0x7C00, 0xFC00):
        assert nb.float16ToFloat32(b) == float(np.uint16(b).view(np.float16))


HALVES = [1.0, -2.0, 0.5, 65504.0]
SQUARE = [[1, 2], [3, 4]]

# (argument, float32 values returned): float16 arrays and scalars by their
# bits, anything else cast to uint16 half-float patterns as numpy's astype;
# either byte order, read as C-ordered elements.
HALF_ARGUMENTS = [
    (np.array([1.5, 2, -0.5], dtype=np.float16), [1.5, 2.0, -0.5]),
    (np.array(SQUARE, dtype=np.float16)[:, 0], [1.0, 3.0]),
    (np.array(SQUARE, dtype=np.float16), [1.0, 2.0, 3.0, 4.0]),
    (np.float16(65504), [65504.0]),
    (np.array([0x3E00, 0x4000, 0xB800], dtype=np.uint16), [1.5, 2.0, -0.5]),
    ([0x3E00, 0x4000], [1.5, 2.0]),
    (np.array([15872.9, 16384.0]), [1.5, 2.0]),  # float64 truncated to uint16
    (np.array([0x3E00 + 65536], dtype=np.int64), [1.5]),  # the low 16 bits
    # float16 in either byte order: its values, not the bits as stored.
    (np.array(HALVES, dtype="<f2"), HALVES),
    (np.array(HALVES, dtype=">f2"), HALVES),
    (np.array(HALVES, dtype=">f2")[::-2], [65504.0, -2.0]),
    (np.array(SQUARE, dtype=">f2"), [1.0, 2.0, 3.0, 4.0]),
    (np.array(SQUARE, dtype=">f2").T, [1.0, 3.0, 2.0, 4.0]),
    (np.array(1.5, dtype=">f2"), [1.5]),
    (np.array([], dtype=">f2"), []),
    # uint16 patterns in either byte order: the patterns' values.
    (np.array([0x3C00, 0xC000, 0x3800, 0x7BFF], dtype=">u2"), HALVES),
    (np.array([[0x3C00, 0xC000], [0x3800, 0x7BFF]], dtype=">u2")[:, 1], [-2.0, 65504.0]),
    (np.array([0x3C00, 0xC000], dtype=np.uint16)[::-1], [-2.0, 1.0]),
    # Nothing to convert.
    (np.array([], dtype=np.uint16), []),
    (np.array([], dtype=np.float16), []),
    (np.zeros((0, 3), dtype=np.uint16), []),
    ([], []),
]


@pytest.mark.parametrize("argument, expected", HALF_ARGUMENTS)
def test_half_float_arguments(argument, expected):
    got = nb.float16ToFloat32Array(argument)
    assert got.dtype == np.float32 and got.tolist() == expected


# (argument of float32ToFloat16Array, half-float patterns returned): float32
# in either byte order, and other types cast, read as C-ordered elements.
SINGLE_ARGUMENTS = [
    (np.array(HALVES, dtype="<f4"), [0x3C00, 0xC000, 0x3800, 0x7BFF]),
    (np.array(HALVES, dtype=">f4"), [0x3C00, 0xC000, 0x3800, 0x7BFF]),
    (np.array(HALVES, dtype=">f4")[1::2], [0xC000, 0x7BFF]),
    (np.array(SQUARE, dtype=">f8").T, [0x3C00, 0x4200, 0x4000, 0x4400]),
    (np.array([], dtype=">f4"), []),
]


@pytest.mark.parametrize("argument, expected", SINGLE_ARGUMENTS)
def test_single_float_arguments(argument, expected):
    got = nb.float32ToFloat16Array(argument)
    assert got.dtype == np.uint16 and got.tolist() == expected


def test_arrays_of_other_types_are_cast_as_astype():
    values = np.array([300, -1, 7])
    h = nb.getHandleFromNumpy(values)
    assert nb.getNumpyFromHandle(h, 3).tolist() == [44, 255, 7] == values.astype(np.uint8).tolist()
    nb.freeHost(h)
    singles = np.array([1.5, 1e-3, 70000.0])
    with np.errstate(over="ignore"):
        want = singles.astype(np.float32).astype(np.float16).view(np.uint16)
    assert np.array_equal(nb.float32ToFloat16Array(singles), want)


EDGES = np.array([
    0.0, -0.0, 1.0, -2.5, 65504.0, 65519.996, 65520.0, 1e6, -1e6, np.inf, -np.inf,
    1 + 2**-11, 1 + 3 * 2**-11, 2048 + 1, 2048 + 3,  # ties go to even
    2**-14, 2**-14 - 2**-24, 2**-24, 2**-25, 3 * 2**-25, 2**-26, 1e-10, -2**-24,  # subnormals
], dtype=np.float32)


def test_float32_edges_against_numpy():
    got = nb.float32ToFloat16Array(EDGES)
    with np.errstate(over="ignore"):
        want = EDGES.astype(np.float16).view(np.uint16)
    assert [hex(v) for v in got] == [hex(v) for v in want]
    assert [nb.float32ToFloat16(float(v)) for v in EDGES] == list(want)
    nan = nb.float32ToFloat16Array(np.array([np.nan, -np.nan], dtype=np.float32))
    assert all(np.isnan(nan.view(np.float16)))
