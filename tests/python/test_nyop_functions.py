"""nyop op functions: creation, typed attribute access, execution."""
import math
import struct

import pytest

from _nystream_pybind11 import nybase, nyop
from conftest import run_isolated
from nyop_support import DT, PT, RESIZE_SETTINGS, dataset, device_memory, op_errors, set_all

OP = nyop.opType
INPUT_OP = nyop.opType(1)      # graph input op: UINT_32 "input_count"
RUN_MODEL_OP = nyop.opType(2)  # run-model op: UINT_64 "model_addr"


@pytest.fixture
def capture(sim):
    sim.captureLogs(True)
    sim.clearLogs()
    return sim


def make(key):
    op = nyop.createOp(key)
    assert op is not None
    return op


def test_create_and_destroy():
    op = nyop.createOp(OP.nyopOP_RESIZE)
    assert type(op).__name__ == "PyCapsule"
    assert nyop.getNyopOPAttrUint32(op, "op_type", DT.nyopDT_UINT_32) == 21
    assert nyop.destroyOp(op) == 0
    assert nyop.destroyOp(None) == 0
    with pytest.raises(TypeError):
        nyop.createOp(21)
    with pytest.raises(ValueError, match="^the op key is not exist!$"):
        nyop.createOp(nyop.opType(3))


# (op key, attribute, data type, value given, getter, value read back)
ROUND_TRIPS = [
    (OP.nyopOP_RESIZE, "iimage_width", DT.nyopDT_INT, 1920, "Int", 1920),
    (OP.nyopOP_RESIZE, "iimage_width", DT.nyopDT_INT, 3.9, "Int", 3),
    (OP.nyopOP_RESIZE, "iimage_width", DT.nyopDT_INT, 1e10, "Int", 2**31 - 1),
    (OP.nyopOP_RESIZE, "iimage_width", DT.nyopDT_INT, math.nan, "Int", 0),
    (OP.nyopOP_WARP_AFFINE, "borderValue0", DT.nyopDT_UINT_8, 300, "Int", 44),
    (OP.nyopOP_WARP_AFFINE, "borderValue0", DT.nyopDT_UINT_8, 3.9, "Int", 3),
    (OP.nyopOP_WARP_AFFINE, "borderValue0", DT.nyopDT_UINT_8, 300.5, "Int", 44),
    (OP.nyopOP_MEM_COPY_OP, "quant_min", DT.nyopDT_UINT_16, 70000, "Uint16", 4464),
    (OP.nyopOP_MEM_COPY_OP, "quant_min", DT.nyopDT_UINT_16, -1.5, "Uint16", 0xFFFF),
    (INPUT_OP, "input_count", DT.nyopDT_UINT_32, -1, "Uint32", 2**32 - 1),
    (INPUT_OP, "input_count", DT.nyopDT_UINT_32, 3_000_000_000, "Uint32", 3_000_000_000),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, -1, "Uint64", 2**64 - 1),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, -1.0, "Uint64", 2**64 - 1),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, 2**40 + 1, "Uint64", 2**40),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, 2.0**63, "Uint64", 2**63),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, 1.5 * 2.0**63, "Uint64", 2**63 + 2**62),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, 2.0**64, "Uint64", 2**64 - 1),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, math.nan, "Uint64", 0),
    (OP.nyopOP_MEM_COPY_OP, "quant_scale", DT.nyopDT_FLOAT, 2**24 + 1, "Float", 2.0**24),
    (OP.nyopOP_MEM_COPY_OP, "quant_scale", DT.nyopDT_FLOAT, 0.5, "Float", 0.5),
]


@pytest.mark.parametrize("key, name, dtype, value, getter, expected", ROUND_TRIPS)
def test_setter_round_trip(key, name, dtype, value, getter, expected):
    op = make(key)
    assert nyop.setNyopOPAttr(op, name, dtype, PT.nyopPARAM_ELEMENT, value) == 0
    got = getattr(nyop, "getNyopOPAttr" + getter)(op, name, DT.nyopDT_INT if getter == "Int" else dtype)
    assert got == expected and type(got) is type(expected)
    nyop.destroyOp(op)


def test_double_reaches_the_record_exactly(sim):
    # nyopGetOpAttr has no DOUBLE form: read M0 from the uploaded warp record.
    op = make(OP.nyopOP_WARP_AFFINE)
    for dtype, value, expected in [(DT.nyopDT_DOUBLE, 2**24 + 1, 2.0**24 + 1), (DT.nyopDT_DOUBLE, 0.1, 0.1)]:
        assert nyop.setNyopOPAttr(op, "M0", dtype, PT.nyopPARAM_ELEMENT, value) == 0
        assert nyop.setNyopOPAttr(op, "update_config_list", DT.nyopDT_UINT_32, PT.nyopPARAM_ELEMENT, 1) == 0
        address = nyop.getNyopOPAttrArrayUint64(op, "config_address", DT.nyopDT_UINT_64, 0)
        m0 = struct.unpack("<d", sim.readDevice(0, address + 32, 8))[0]
        # 0.1 passes the float overload: float32 precision, then a double.
        assert m0 == (expected if isinstance(value, int) else struct.unpack("<f", struct.pack("<f", 0.1))[0])
    with pytest.raises(RuntimeError, match=r"^get op attr error, ret: 200003\.$"):
        nyop.getNyopOPAttrDouble(op, "M0", DT.nyopDT_DOUBLE)
    nyop.destroyOp(op)


def test_array_element_with_its_index():
    op = make(OP.nyopOP_BATCH_CROP_RESIZE)
    assert nyop.setNyopOPAttrArray(op, "crop_x", DT.nyopDT_INT, PT.nyopPARAM_ARRAY, 7, 2) == 0
    assert nyop.setNyopOPAttrArray(op, "crop_x", DT.nyopDT_INT, PT.nyopPARAM_ARRAY, 5.7, 3) == 0
    assert [nyop.getNyopOPAttrArrayInt(op, "crop_x", DT.nyopDT_INT, i) for i in range(4)] == [0, 0, 7, 5]
    with pytest.raises(RuntimeError, match=r"^get op attr array error, ret: 200003\.$"):
        nyop.getNyopOPAttrArrayInt(op, "crop_x", DT.nyopDT_INT, 100000)
    with pytest.raises(RuntimeError, match=r"^get op attr array error, ret: 200003\.$"):
        nyop.getNyopOPAttrArrayUint8(op, "crop_x", DT.nyopDT_UINT_8, 0)
    nyop.destroyOp(op)


@pytest.mark.parametrize("call", [
    lambda op: nyop.setNyopOPAttr(op, "iimage_width", nyop.dataType(0), PT.nyopPARAM_ELEMENT, 1),
    lambda op: nyop.setNyopOPAttr(op, "iimage_width", nyop.dataType(9), PT.nyopPARAM_ELEMENT, 1.5),
    lambda op: nyop.setNyopOPAttrArray(op, "iimage_width", nyop.dataType(9), PT.nyopPARAM_ARRAY, 1, 0),
    # The scalar setter passes no index for the library to read.
    lambda op: nyop.setNyopOPAttr(op, "iimage_width", DT.nyopDT_INT, PT.nyopPARAM_ARRAY, 1),
    lambda op: nyop.setNyopOPAttr(None, "iimage_width", DT.nyopDT_INT, PT.nyopPARAM_ELEMENT, 1),
    lambda op: nyop.setNyopOPAttrArray(None, "crop_x", DT.nyopDT_INT, PT.nyopPARAM_ARRAY, 1, 0),
    lambda op: nyop.executeOp(None, None, None),
])
def test_refused_without_a_library_call(capture, call):
    op = make(OP.nyopOP_RESIZE)
    capture.clearLogs()
    assert call(op) == 200003
    assert op_errors(capture) == []
    assert nyop.getNyopOPAttrInt(op, "iimage_width", DT.nyopDT_INT) == 0
    nyop.destroyOp(op)


def test_refusals_of_the_library(capture):
    op = make(OP.nyopOP_RESIZE)
    assert nyop.setNyopOPAttr(op, "no_such_attr", DT.nyopDT_INT, PT.nyopPARAM_ELEMENT, 1) == 200003
    assert nyop.setNyopOPAttr(op, "iimage_width", DT.nyopDT_INT, PT.nyopPARAM_ELEMENT, -1) == 200003
    assert any("no_such_attr" in t for t in op_errors(capture))
    # Values without a member reach the library unchanged.
    assert nyop.setNyopOPAttr(op, "iimage_width", DT.nyopDT_INT, nyop.paramType(77), 1) == 200003
    assert "Bad param type 77\n" in op_errors(capture)
    with pytest.raises(RuntimeError, match=r"^get op attr error, ret: 200003\.$"):
        nyop.getNyopOPAttrInt(op, "no_such_attr", DT.nyopDT_INT)
    with pytest.raises(RuntimeError, match="^$"):
        nyop.setNyopOPAttr(op, "iimage_width", None, PT.nyopPARAM_ELEMENT, 1)
    with pytest.raises(TypeError):
        nyop.setNyopOPAttr(op, "iimage_width", 1, PT.nyopPARAM_ELEMENT, 1)
    with pytest.raises(TypeError):
        nyop.setNyopOPAttrArray(op, "crop_x", DT.nyopDT_INT, PT.nyopPARAM_ARRAY, 1, 2**31)
    nyop.destroyOp(op)


def test_guards_isolated():
    # A getter narrower than the data type, and a None op for a getter: the
    # process must survive (ASan checks the first under the sanitizer build).
    result = run_isolated("""
        from _nystream_pybind11 import nybase, nyop
        DT, PT = nyop.dataType, nyop.paramType
        op = nyop.createOp(nyop.opType(2))
        assert nyop.setNyopOPAttr(op, "model_addr", DT.nyopDT_UINT_64, PT.nyopPARAM_ELEMENT, 0x11223344) == 0
        assert nyop.getNyopOPAttrUint8(op, "model_addr", DT.nyopDT_UINT_64) == 0x44
        assert nyop.getNyopOPAttrUint16(op, "model_addr", DT.nyopDT_UINT_64) == 0x3344
        assert nyop.getNyopOPAttrInt(op, "model_addr", DT.nyopDT_UINT_64) == 0x11223344
        assert nyop.getNyopOPAttrFloat(op, "model_addr", DT.nyopDT_UINT_64) != 0
        for getter in (nyop.getNyopOPAttrInt, nyop.getNyopOPAttrUint64, nyop.getNyopOPAttrDouble):
            try:
                getter(None, "model_addr", DT.nyopDT_UINT_64)
            except RuntimeError as e:
                assert str(e) == "get op attr error, ret: 200003.", e
            else:
                raise AssertionError("no error")
        try:
            nyop.getNyopOPAttrArrayInt(None, "crop_x", DT.nyopDT_INT, 0)
        except RuntimeError as e:
            assert str(e) == "get op attr array error, ret: 200003.", e
        assert nyop.setNyopOPAttr(None, "x", DT.nyopDT_INT, PT.nyopPARAM_ELEMENT, 1) == 200003
        assert nyop.executeOp(None, None, None) == 200003
        assert nyop.destroyOp(op) == 0
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_execute_a_configured_resize(sim):
    op = make(OP.nyopOP_RESIZE)
    set_all(op, RESIZE_SETTINGS)
    source, target = device_memory(2)
    ds_in, ds_out = dataset([source]), dataset([target])
    sim.clearSnapshots()
    assert nyop.executeOp(op, ds_in, ds_out) == 0
    runs = sim.snapshots()
    assert len(runs) == 1 and runs[0].result == 0
    # Input and output addresses follow the three record addresses.
    args = runs[0].arguments[0]
    assert struct.unpack_from("<2Q", args, 24 + 3 * 8) == (nybase.getHandleAddress(source),
                                                         nybase.getHandleAddress(target))
    assert nyop.executeOp(op, None, ds_out) == 200003
    nyop.destroyOp(op)


def test_execute_an_incomplete_op():
    op = make(OP.nyopOP_RESIZE)
    ds_in, ds_out = dataset(device_memory()), dataset(device_memory())
    assert nyop.executeOp(op, ds_in, ds_out) == 200005
    nyop.destroyOp(op)
