"""nyop enumerations, records and constants."""
import ctypes
import pickle

import pytest

from _nystream_pybind11 import nyop
from conftest import control_library


@pytest.mark.parametrize("member, value", [
    (nyop.opType.nyopOP_RESIZE, 21),
    (nyop.opType.nyopOP_SCALE, 27),
    (nyop.opType.nyopOP_COPY_MAKE_BORDER, 28),
    (nyop.opType.nyopOP_FUSION_OP_MAX_NUM, 255),
    (nyop.resizeType.nyopRESIZE_LANCZOS, 4),
    (nyop.resizeType.nyopRESIZE_NEAREST_CV, 12),
    (nyop.resizeType.nyopRESIZE_BUTT, 13),
    (nyop.warpAffineMode.nyopWARP_AFFINE_MODE_BUTT, 17),
    (nyop.paddingType.nyopEDGE_PADDING_REPLICATE, 1),
    (nyop.imageType.nyopIMG_FORMAT_BUTT, 5005),
    (nyop.normType.nyopNORM_NORMALIZATION_NONE_BUTT, 7),
    (nyop.tensorizationType.nyopTENSORIZATION_TYPE_BUTT, 6),
    (nyop.dataType.nyopDT_DOUBLE, 8),
    (nyop.paramType.nyopPARAM_TENSOR, 3),
])
def test_enum_values(member, value):
    assert int(member) == value
    assert member.value == value
    assert member.__index__() == value


def test_enum_edges():
    assert nyop.colorCvtCode.nyopCOLOR_BGR2RGB == nyop.colorCvtCode.nyopCOLOR_RGB2BGR
    # Members live on their class only.
    assert not hasattr(nyop, "nyopIMG_YUV_NV12")
    assert not hasattr(nyop, "nyopOP_RESIZE")
    # The library's BGR planar format has no member but builds from its number.
    assert int(nyop.imageType(5001)) == 5001
    assert not hasattr(nyop.imageType, "nyopIMG_BGR_PLANAR")
    assert "nyopRESIZE_LANCOZ" not in nyop.resizeType.__members__
    # Members of different enumerations never compare equal.
    assert nyop.flipType.nyopFLIP_Y_AXIS != nyop.colorSpace.nyopCOLOR_SPACE_BT601
    assert nyop.flipType.nyopFLIP_Y_AXIS != 1
    member = nyop.opType.nyopOP_CROP
    assert pickle.loads(pickle.dumps(member)) == member
    assert [len(e.__members__) for e in (nyop.imageType, nyop.opType, nyop.resizeType, nyop.colorCvtCode)] == \
        [7, 23, 14, 17]


def test_constants():
    assert (nyop.OPNAME_MAX_LEN, nyop.nyopER_SUCCESS, nyop.nyopER_BASE) == (256, 0, 200000)


def test_record_defaults():
    desc = nyop.imageDesc()
    assert (desc.width, desc.height, desc.widthPitch, desc.heightPitch) == (0, 0, 0, 0)
    assert desc.format == nyop.imageType.nyopIMG_YUV_NV12
    rect = nyop.cropRect()
    assert (rect.start_x, rect.start_y, rect.width, rect.height) == (0, 0, 0, 0)
    edges = nyop.paddingEdges()
    assert (edges.top, edges.bottom, edges.left, edges.right) == (0, 0, 0, 0)
    assert nyop.paddingValuesPy().value == []
    assert nyop.affineMatrixPy().matrix == []


def test_record_fields_round_trip():
    desc = nyop.imageDesc()
    desc.width, desc.height, desc.widthPitch, desc.heightPitch = 1920, 1080, 2048, 1088
    desc.format = nyop.imageType(5001)
    assert (desc.width, desc.height, desc.widthPitch, desc.heightPitch, int(desc.format)) == \
        (1920, 1080, 2048, 1088, 5001)
    edges = nyop.paddingEdges()
    edges.right = 2**32 - 1
    assert edges.right == 2**32 - 1


def test_list_read_is_a_copy():
    values = nyop.paddingValuesPy()
    values.value.append(7)
    assert values.value == []
    values.value = [1, 2, 3]
    first = values.value
    assert first == [1, 2, 3] and first is not values.value
    matrix = nyop.affineMatrixPy()
    matrix.matrix = [1.0, 0.0, 0.5, 0.0, 1.0, 0.25]
    matrix.matrix[2] = 9.0
    assert matrix.matrix == [1.0, 0.0, 0.5, 0.0, 1.0, 0.25]


@pytest.mark.parametrize("make, field, value", [
    (nyop.paddingValuesPy, "value", [0, 256, 1]),
    (nyop.paddingValuesPy, "value", [-1]),
    (nyop.paddingValuesPy, "value", ["a"]),
    (nyop.affineMatrixPy, "matrix", ["x"]),
    (nyop.paddingEdges, "top", -1),
    (nyop.paddingEdges, "left", 2**32),
    (nyop.imageDesc, "width", 2**31),
    (nyop.imageDesc, "format", 1),
    (nyop.cropRect, "width", 1.5),
])
def test_range_and_type_errors(make, field, value):
    record = make()
    before = getattr(record, field)
    with pytest.raises(TypeError):
        setattr(record, field, value)
    assert getattr(record, field) == before


def test_get_version_is_the_build_number():
    lib = control_library("nyop")
    text = ctypes.c_char_p()
    numbers = [ctypes.c_uint32() for _ in range(4)]
    assert lib.nyopGetVersion(ctypes.byref(text), *[ctypes.byref(n) for n in numbers]) == 0
    assert nyop.getVersion() == numbers[3].value == 3
