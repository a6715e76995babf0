"""nyop op functions: creation, typed attribute access, execution."""
import math
import struct
import warnings

import numpy as np
import pytest

from _nystream_pybind11 import nybase, nyop
from conftest import run_isolated
from nyop_support import DT, PT, RESIZE_BYTES, RESIZE_SETTINGS, dataset, device_memory, op_errors, set_all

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
    (INPUT_OP, "input_count", DT.nyopDT_UINT_32, 4294967295.0, "Uint32", 0),  # 2**32 as a float32
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, -1, "Uint64", 2**64 - 1),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, -1.0, "Uint64", 2**64 - 1),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, 2.0**63, "Uint64", 2**63),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, 1.5 * 2.0**63, "Uint64", 2**63 + 2**62),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, 2.0**64, "Uint64", 2**64 - 1),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, math.nan, "Uint64", 0),
    (OP.nyopOP_MEM_COPY_OP, "quant_scale", DT.nyopDT_FLOAT, 2**24 + 1, "Float", 2.0**24),
    (OP.nyopOP_MEM_COPY_OP, "quant_scale", DT.nyopDT_FLOAT, 0.5, "Float", 0.5),
    # Ints arrive whole wherever they fit the data type's C argument.
    (OP.nyopOP_RESIZE, "iimage_width", DT.nyopDT_INT, 2**31 - 1, "Int", 2**31 - 1),
    (OP.nyopOP_RESIZE, "iimage_width", DT.nyopDT_INT, np.int64(7), "Int", 7),
    (OP.nyopOP_WARP_AFFINE, "borderValue0", DT.nyopDT_UINT_8, 2**31 - 1, "Int", 255),
    (OP.nyopOP_WARP_AFFINE, "borderValue0", DT.nyopDT_UINT_8, -2**31, "Int", 0),
    (OP.nyopOP_MEM_COPY_OP, "quant_min", DT.nyopDT_UINT_16, -1, "Uint16", 0xFFFF),
    (INPUT_OP, "input_count", DT.nyopDT_UINT_32, 2**31 + 1, "Uint32", 2**31 + 1),
    (INPUT_OP, "input_count", DT.nyopDT_UINT_32, 2**32 - 1, "Uint32", 2**32 - 1),
    (INPUT_OP, "input_count", DT.nyopDT_UINT_32, -2**31, "Uint32", 2**31),
    (INPUT_OP, "input_count", DT.nyopDT_UINT_32, np.uint32(2**32 - 1), "Uint32", 2**32 - 1),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, 2**40 + 1, "Uint64", 2**40 + 1),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, 0x7F1234567891, "Uint64", 0x7F1234567891),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, 2**64 - 1, "Uint64", 2**64 - 1),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, -2**63, "Uint64", 2**63),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, np.uint64(2**64 - 1), "Uint64", 2**64 - 1),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, np.int64(-2), "Uint64", 2**64 - 2),
    # FLOAT takes an int as the float32 nearest to its double, at any size.
    (OP.nyopOP_MEM_COPY_OP, "quant_scale", DT.nyopDT_FLOAT, 2**40 + 1, "Float", 2.0**40),
    (OP.nyopOP_MEM_COPY_OP, "quant_scale", DT.nyopDT_FLOAT, 2**100, "Float", 2.0**100),
    (OP.nyopOP_MEM_COPY_OP, "quant_scale", DT.nyopDT_FLOAT, 2**200, "Float", math.inf),
    # numpy floats are floats: no longer truncated to an int on the way.
    (OP.nyopOP_MEM_COPY_OP, "quant_scale", DT.nyopDT_FLOAT, np.float32(0.5), "Float", 0.5),
    (OP.nyopOP_MEM_COPY_OP, "quant_scale", DT.nyopDT_FLOAT, np.float16(-1.5), "Float", -1.5),
    (OP.nyopOP_RESIZE, "iimage_width", DT.nyopDT_INT, np.float32(3.9), "Int", 3),
]


@pytest.mark.parametrize("key, name, dtype, value, getter, expected", ROUND_TRIPS)
def test_setter_round_trip(key, name, dtype, value, getter, expected):
    op = make(key)
    assert nyop.setNyopOPAttr(op, name, dtype, PT.nyopPARAM_ELEMENT, value) == 0
    got = getattr(nyop, "getNyopOPAttr" + getter)(op, name, DT.nyopDT_INT if getter == "Int" else dtype)
    assert got == expected and type(got) is type(expected)
    nyop.destroyOp(op)


# (op key, attribute, data type, element index (None: the element setter),
# bool given, getter, value read back): a bool, Python's or numpy's, is the
# int 0 or 1, taken without a warning.
BOOL_VALUES = [
    (OP.nyopOP_RESIZE, "iimage_width", DT.nyopDT_INT, None, np.True_, "Int", 1),
    (OP.nyopOP_RESIZE, "iimage_width", DT.nyopDT_INT, None, np.False_, "Int", 0),
    (OP.nyopOP_WARP_AFFINE, "borderValue0", DT.nyopDT_UINT_8, None, np.True_, "Int", 1),
    (INPUT_OP, "input_count", DT.nyopDT_UINT_32, None, np.True_, "Uint32", 1),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, None, np.False_, "Uint64", 0),
    (OP.nyopOP_MEM_COPY_OP, "quant_scale", DT.nyopDT_FLOAT, None, np.True_, "Float", 1.0),
    (OP.nyopOP_BATCH_CROP_RESIZE, "crop_x", DT.nyopDT_INT, 2, np.True_, "Int", 1),
    (OP.nyopOP_BATCH_CROP_RESIZE, "crop_x", DT.nyopDT_INT, 2, np.False_, "Int", 0),
    (OP.nyopOP_RESIZE, "iimage_width", DT.nyopDT_INT, None, True, "Int", 1),
    (OP.nyopOP_RESIZE, "iimage_width", DT.nyopDT_INT, None, False, "Int", 0),
    (OP.nyopOP_BATCH_CROP_RESIZE, "crop_x", DT.nyopDT_INT, 2, True, "Int", 1),
]


@pytest.mark.parametrize("action", ["always", "error"])  # a warning shown, or raised
@pytest.mark.parametrize("key, name, dtype, index, value, getter, expected", BOOL_VALUES)
def test_bools_are_the_ints_0_and_1(action, key, name, dtype, index, value, getter, expected):
    op = make(key)
    read_type = DT.nyopDT_INT if getter == "Int" else dtype
    element = () if index is None else (index,)
    shape = PT.nyopPARAM_ELEMENT if index is None else PT.nyopPARAM_ARRAY
    kind = "" if index is None else "Array"
    setter = getattr(nyop, "setNyopOPAttr" + kind)
    assert setter(op, name, dtype, shape, 7, *element) == 0  # read back as 7 until the bool arrives
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter(action)
        assert setter(op, name, dtype, shape, value, *element) == 0
    assert [str(w.message) for w in seen] == []
    got = getattr(nyop, "getNyopOPAttr" + kind + getter)(op, name, read_type, *element)
    assert got == expected and type(got) is type(expected)
    nyop.destroyOp(op)


def float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


# (value given to the DOUBLE attribute M0, double the op's record holds)
DOUBLE_VALUES = [
    (2**24 + 1, 2.0**24 + 1),
    (0.1, 0.1),
    (2**53 + 1, 2.0**53),  # the nearest double
    (0x7F1234567891, float(0x7F1234567891)),
    (-(2**63) - 1, -(2.0**63)),
    (10**300, 1e300),
    (np.float32(0.1), float32(0.1)),
    (np.float64(0.1), 0.1),
    (np.int64(2**40 + 1), 2.0**40 + 1),
]


@pytest.mark.parametrize("value, expected", DOUBLE_VALUES)
def test_double_reaches_the_record_exactly(sim, value, expected):
    # nyopGetOpAttr has no DOUBLE form: read M0 from the uploaded warp record.
    op = make(OP.nyopOP_WARP_AFFINE)
    assert nyop.setNyopOPAttr(op, "M0", DT.nyopDT_DOUBLE, PT.nyopPARAM_ELEMENT, value) == 0
    assert nyop.setNyopOPAttr(op, "update_config_list", DT.nyopDT_UINT_32, PT.nyopPARAM_ELEMENT, 1) == 0
    address = nyop.getNyopOPAttrArrayUint64(op, "config_address", DT.nyopDT_UINT_64, 0)
    assert struct.unpack("<d", sim.readDevice(0, address + 32, 8))[0] == expected
    with pytest.raises(RuntimeError, match=r"^get op attr error, ret: 200003\.$"):
        nyop.getNyopOPAttrDouble(op, "M0", DT.nyopDT_DOUBLE)
    nyop.destroyOp(op)


INT32 = "-2147483648 to 2147483647"
DOUBLE_RANGE = "-1.7976931348623157e+308 to 1.7976931348623157e+308"

# (op key, attribute, data type, its getter, an int that does not fit, the
# range the TypeError names)
UNFIT_INTS = [
    (OP.nyopOP_RESIZE, "iimage_width", DT.nyopDT_INT, "Int", 2**32 + 32, INT32),
    (OP.nyopOP_RESIZE, "iimage_width", DT.nyopDT_INT, "Int", 2**31, INT32),
    (OP.nyopOP_RESIZE, "iimage_width", DT.nyopDT_INT, "Int", -2**31 - 1, INT32),
    (OP.nyopOP_RESIZE, "iimage_width", DT.nyopDT_INT, "Int", np.uint32(2**32 - 1), INT32),
    (OP.nyopOP_WARP_AFFINE, "borderValue0", DT.nyopDT_UINT_8, "Int", 2**40, INT32),
    (OP.nyopOP_MEM_COPY_OP, "quant_min", DT.nyopDT_UINT_16, "Uint16", 2**40, INT32),
    (INPUT_OP, "input_count", DT.nyopDT_UINT_32, "Uint32", 2**32, "-2147483648 to 4294967295"),
    (INPUT_OP, "input_count", DT.nyopDT_UINT_32, "Uint32", -2**31 - 1, "-2147483648 to 4294967295"),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, "Uint64", 2**64,
     "-9223372036854775808 to 18446744073709551615"),
    (RUN_MODEL_OP, "model_addr", DT.nyopDT_UINT_64, "Uint64", -2**63 - 1,
     "-9223372036854775808 to 18446744073709551615"),
    (OP.nyopOP_MEM_COPY_OP, "quant_scale", DT.nyopDT_FLOAT, "Float", 2**1024, DOUBLE_RANGE),
    (OP.nyopOP_RESIZE, "iimage_width", DT.nyopDT_FLOAT_16, "Int", -2**1024, DOUBLE_RANGE),
]


@pytest.mark.parametrize("key, name, dtype, getter, value, shown", UNFIT_INTS)
def test_an_int_that_does_not_fit_is_refused(capture, key, name, dtype, getter, value, shown):
    op = make(key)
    read = getattr(nyop, "getNyopOPAttr" + getter)
    read_type = DT.nyopDT_INT if getter == "Int" else dtype
    before = read(op, name, read_type)
    capture.clearLogs()
    for call, shape, index in ((nyop.setNyopOPAttr, PT.nyopPARAM_ELEMENT, ()),
                               (nyop.setNyopOPAttrArray, PT.nyopPARAM_ARRAY, (0,))):
        with pytest.raises(TypeError) as caught:
            call(op, name, dtype, shape, value, *index)
        assert str(caught.value) == f"{call.__name__}(): value {int(value)} does not fit {dtype.name} ({shown})"
    assert op_errors(capture) == []
    assert read(op, name, read_type) == before
    nyop.destroyOp(op)


def test_an_array_element_that_does_not_fit_keeps_its_value():
    op = make(OP.nyopOP_BATCH_CROP_RESIZE)
    assert nyop.setNyopOPAttrArray(op, "crop_x", DT.nyopDT_INT, PT.nyopPARAM_ARRAY, 7, 1) == 0
    with pytest.raises(TypeError, match=r"^setNyopOPAttrArray\(\): value 4294967328 does not fit nyopDT_INT "):
        nyop.setNyopOPAttrArray(op, "crop_x", DT.nyopDT_INT, PT.nyopPARAM_ARRAY, 2**32 + 32, 1)
    assert nyop.getNyopOPAttrArrayInt(op, "crop_x", DT.nyopDT_INT, 1) == 7
    nyop.destroyOp(op)


def test_an_int_beyond_the_decimal_digit_limit_is_named_in_hexadecimal():
    op = make(RUN_MODEL_OP)
    with pytest.raises(TypeError, match=r"^setNyopOPAttr\(\): value 0x1(0{3750}) does not fit nyopDT_UINT_64 "):
        nyop.setNyopOPAttr(op, "model_addr", DT.nyopDT_UINT_64, PT.nyopPARAM_ELEMENT, 2**15000)
    nyop.destroyOp(op)


# Each getter's variable: the data types it reads are those of its own kind
# (integer or floating; FLOAT_16 a 2-byte floating type) no wider than it.
GETTER_READS = {
    "Int": {"INT", "UINT_8", "UINT_16", "UINT_32"},
    "Uint8": {"UINT_8"},
    "Uint16": {"UINT_8", "UINT_16"},
    "Uint32": {"INT", "UINT_8", "UINT_16", "UINT_32"},
    "Uint64": {"INT", "UINT_8", "UINT_16", "UINT_32", "UINT_64"},
    "Float": {"FLOAT", "FLOAT_16"},
    "Double": {"FLOAT", "FLOAT_16", "DOUBLE"},
}
DATA_TYPES = ["INT", "UINT_8", "UINT_16", "UINT_32", "UINT_64", "FLOAT", "FLOAT_16", "DOUBLE"]
REFUSED_READS = [(g, t) for g in GETTER_READS for t in DATA_TYPES if t not in GETTER_READS[g]]


@pytest.mark.parametrize("getter, type_name", REFUSED_READS)
def test_a_getter_refuses_a_type_it_cannot_hold(capture, getter, type_name):
    op = make(RUN_MODEL_OP)
    bcr = make(OP.nyopOP_BATCH_CROP_RESIZE)
    dtype = getattr(DT, "nyopDT_" + type_name)
    capture.clearLogs()
    with pytest.raises(RuntimeError, match=r"^get op attr error, ret: 200003\.$"):
        getattr(nyop, "getNyopOPAttr" + getter)(op, "model_addr", dtype)
    with pytest.raises(RuntimeError, match=r"^get op attr array error, ret: 200003\.$"):
        getattr(nyop, "getNyopOPAttrArray" + getter)(bcr, "crop_x", dtype, 0)
    assert op_errors(capture) == []  # refused before the library was asked
    nyop.destroyOp(op)
    nyop.destroyOp(bcr)


# (op key, attribute, data type, value set, getter, value read back): a
# narrower type of the getter's kind reads as before; a FLOAT widens exactly.
NARROWER_READS = [
    (INPUT_OP, "input_count", DT.nyopDT_UINT_32, 3_000_000_000, "Uint64", 3_000_000_000),
    (INPUT_OP, "input_count", DT.nyopDT_UINT_32, 3_000_000_000, "Int", 3_000_000_000 - 2**32),
    (OP.nyopOP_RESIZE, "iimage_width", DT.nyopDT_INT, 1080, "Uint64", 1080),
    (OP.nyopOP_RESIZE, "iimage_width", DT.nyopDT_INT, 1080, "Uint32", 1080),
    (OP.nyopOP_WARP_AFFINE, "borderMode", DT.nyopDT_INT, -1, "Uint32", 2**32 - 1),
    (OP.nyopOP_WARP_AFFINE, "borderMode", DT.nyopDT_INT, -1, "Uint64", 2**32 - 1),
    (OP.nyopOP_MEM_COPY_OP, "quant_min", DT.nyopDT_UINT_16, 70000, "Uint32", 4464),
    (OP.nyopOP_MEM_COPY_OP, "quant_min", DT.nyopDT_UINT_16, 70000, "Int", 4464),
    (OP.nyopOP_MEM_COPY_OP, "quant_scale", DT.nyopDT_FLOAT, 0.1, "Double", float32(0.1)),
    (OP.nyopOP_MEM_COPY_OP, "quant_scale", DT.nyopDT_FLOAT, -1.5, "Double", -1.5),
]


@pytest.mark.parametrize("key, name, dtype, value, getter, expected", NARROWER_READS)
def test_a_getter_reads_a_narrower_type_of_its_kind(key, name, dtype, value, getter, expected):
    op = make(key)
    assert nyop.setNyopOPAttr(op, name, dtype, PT.nyopPARAM_ELEMENT, value) == 0
    got = getattr(nyop, "getNyopOPAttr" + getter)(op, name, dtype)
    assert got == expected and type(got) is type(expected)
    nyop.destroyOp(op)


def test_narrower_array_reads():
    op = make(OP.nyopOP_BATCH_CROP_RESIZE)
    assert nyop.setNyopOPAttrArray(op, "crop_x", DT.nyopDT_INT, PT.nyopPARAM_ARRAY, 7, 2) == 0
    for getter in ("Int", "Uint32", "Uint64"):
        assert getattr(nyop, "getNyopOPAttrArray" + getter)(op, "crop_x", DT.nyopDT_INT, 2) == 7
    # FLOAT_16 passes to the library, which has no FLOAT_16 read: its refusal.
    for getter in ("Float", "Double"):
        with pytest.raises(RuntimeError, match=r"^get op attr array error, ret: 200003\.$"):
            getattr(nyop, "getNyopOPAttrArray" + getter)(op, "crop_x", DT.nyopDT_FLOAT_16, 2)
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
    # No data type, so no range: any int.
    lambda op: nyop.setNyopOPAttr(op, "iimage_width", nyop.dataType(9), PT.nyopPARAM_ELEMENT, 2**100),
    lambda op: nyop.setNyopOPAttrArray(op, "iimage_width", nyop.dataType(0), PT.nyopPARAM_ARRAY, -2**70, 0),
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
    # A getter narrower than the data type is refused before the library could
    # write past its variable, and so is a None op (ASan watches the first
    # under the sanitizer build).
    result = run_isolated("""
        from _nystream_pybind11 import nybase, nyop
        DT, PT = nyop.dataType, nyop.paramType
        op = nyop.createOp(nyop.opType(2))
        assert nyop.setNyopOPAttr(op, "model_addr", DT.nyopDT_UINT_64, PT.nyopPARAM_ELEMENT, 0x11223344) == 0
        assert nyop.getNyopOPAttrUint64(op, "model_addr", DT.nyopDT_UINT_64) == 0x11223344
        # Narrower getters with the op and without; the wider ones without.
        narrower = (nyop.getNyopOPAttrUint8, nyop.getNyopOPAttrUint16, nyop.getNyopOPAttrInt, nyop.getNyopOPAttrFloat)
        calls = [(g, op) for g in narrower] + [(g, None) for g in narrower + (nyop.getNyopOPAttrUint64,
                                                                             nyop.getNyopOPAttrDouble)]
        for getter, handle in calls:
            try:
                getter(handle, "model_addr", DT.nyopDT_UINT_64)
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
    source, target = device_memory(2, RESIZE_BYTES)
    ds_in, ds_out = dataset([source], RESIZE_BYTES), dataset([target], RESIZE_BYTES)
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
