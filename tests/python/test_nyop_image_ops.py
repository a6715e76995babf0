"""nyop one-shot image functions."""
import ctypes
import struct

import pytest

from _nystream_pybind11 import nybase, nyop
from nyop_support import IMG, config_records, desc, device_memory, libnyop

NV12_IN = (1920, 1080, 1920, 1088)


@pytest.fixture
def mem():
    return device_memory(5)


def test_resize_crop_flip_and_colour_each_run_once(sim, mem):
    src, out = mem[0], mem[1]
    calls = [
        lambda: nyop.resize(nyop.resizeType.nyopRESIZE_BILINEAR_CV, desc(*NV12_IN), src,
                            desc(640, 480, 704, 480, IMG.nyopIMG_RGB_PLANAR), out),
        lambda: nyop.crop(rect(1280, 600, 640, 480), desc(*NV12_IN), src, desc(640, 480, 640, 480), out),
        lambda: nyop.yuvFlip(nyop.flipType.nyopFLIP_Y_AXIS, desc(*NV12_IN), src, desc(*NV12_IN), out),
        lambda: nyop.cvtColor(nyop.colorCvtCode.nyopCOLOR_YUV2BGR_NV12, nyop.colorSpace.nyopCOLOR_SPACE_BT601,
                              desc(640, 480, 640, 480), src, desc(640, 480, 640, 480, nyop.imageType(5001)), out),
    ]
    for n, call in enumerate(calls, 1):
        assert call() == 0
        assert len(sim.snapshots()) == n
    # The resize record carries the output pitch as given.
    assert struct.unpack_from("<I", config_records(sim.snapshots()[0])[0], 24)[0] == 704


def rect(x, y, w, h):
    r = nyop.cropRect()
    r.start_x, r.start_y, r.width, r.height = x, y, w, h
    return r


def values(*v):
    p = nyop.paddingValuesPy()
    p.value = list(v)
    return p


def matrix(*m):
    a = nyop.affineMatrixPy()
    a.matrix = list(m)
    return a


def edges(top, bottom, left, right):
    e = nyop.paddingEdges()
    e.top, e.bottom, e.left, e.right = top, bottom, left, right
    return e


class CDesc(ctypes.Structure):
    _fields_ = [("w", ctypes.c_int32), ("h", ctypes.c_int32), ("wp", ctypes.c_int32), ("hp", ctypes.c_int32),
                ("fmt", ctypes.c_int32)]


def cdesc(d):
    return CDesc(d.width, d.height, d.widthPitch, d.heightPitch, int(d.format))


def addr(handle):
    return ctypes.c_void_p(nybase.getHandleAddress(handle))


def test_lists_reach_the_library_unchanged(sim, mem):
    """The records of a Python call equal those of the same call on the C API."""
    lib = libnyop()
    src, out = mem[0], mem[1]
    d_in, d_warp, d_border = desc(*NV12_IN), desc(640, 360, 640, 360), desc(672, 400, 672, 400)
    identity = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
    mode, border = nyop.warpAffineMode.nyopWARP_AFFINE_MODE_BILINEAR, nyop.paddingType.nyopEDGE_PADDING_TYPE_CONSTANT
    resize = nyop.resizeType.nyopRESIZE_BILINEAR_CV

    assert nyop.warpAffine(matrix(*identity), mode, border, values(0, 128, 255), d_in, src, d_warp, out) == 0
    c_matrix = (ctypes.c_double * 6)(*identity)
    c_values = (ctypes.c_uint8 * 3)(0, 128, 255)
    assert lib.nyopWarpAffine(ctypes.byref(c_matrix), int(mode), int(border), ctypes.byref(c_values), cdesc(d_in),
                              addr(src), cdesc(d_warp), addr(out)) == 0

    e = edges(20, 20, 16, 16)
    assert nyop.resizeCopyMakeBorder(resize, border, values(0, 128, 255), e, d_in, src, d_border, out) == 0
    c_edges = (ctypes.c_uint32 * 4)(20, 20, 16, 16)
    assert lib.nyopResizeCopyMakeBorder(int(resize), int(border), ctypes.byref(c_values), ctypes.byref(c_edges),
                                        cdesc(d_in), addr(src), cdesc(d_border), addr(out)) == 0

    runs = sim.snapshots()
    assert len(runs) == 4
    records = [config_records(run) for run in runs]
    assert records[0] == records[1] and records[2] == records[3]
    warp = records[0][0]
    assert struct.unpack_from("<6d", warp, 32) == tuple(identity)
    assert struct.unpack_from("<3i", warp, 88) == (0, 128, 255)
    # The objects are not changed by the calls.
    assert (e.top, e.bottom, e.left, e.right) == (20, 20, 16, 16)


@pytest.mark.parametrize("length", [0, 2, 4, 7])
def test_list_lengths_are_checked(sim, mem, length):
    src, out = mem[0], mem[1]
    good_m, good_v = matrix(1, 0, 0, 0, 1, 0), values(1, 2, 3)
    bad_m, bad_v = matrix(*range(length)), values(*range(length))
    mode, border = nyop.warpAffineMode.nyopWARP_AFFINE_MODE_BILINEAR, nyop.paddingType.nyopEDGE_PADDING_TYPE_CONSTANT
    d = desc(*NV12_IN)
    calls = [
        lambda: nyop.warpAffine(bad_m, mode, border, good_v, d, src, d, out),
        lambda: nyop.warpAffine(good_m, mode, border, bad_v, d, src, d, out),
        lambda: nyop.resizeCopyMakeBorder(nyop.resizeType.nyopRESIZE_BILINEAR_CV, border, bad_v, edges(0, 0, 0, 0),
                                          d, src, d, out),
    ]
    for call in calls:
        with pytest.raises(TypeError, match="should hold"):
            call()
    assert sim.snapshots() == []


def test_none_arguments(sim, mem):
    src, out = mem[0], mem[1]
    d = desc(*NV12_IN)
    mode, border = nyop.warpAffineMode.nyopWARP_AFFINE_MODE_BILINEAR, nyop.paddingType.nyopEDGE_PADDING_TYPE_CONSTANT
    resize = nyop.resizeType.nyopRESIZE_BILINEAR_CV
    # None for a record taken by content: RuntimeError with an empty text.
    for call in [
        lambda: nyop.warpAffine(None, mode, border, values(1, 2, 3), d, src, d, out),
        lambda: nyop.warpAffine(matrix(1, 0, 0, 0, 1, 0), mode, border, None, d, src, d, out),
        lambda: nyop.resizeCopyMakeBorder(resize, border, None, edges(0, 0, 0, 0), d, src, d, out),
        lambda: nyop.resize(resize, None, src, d, out),
        lambda: nyop.resize(None, d, src, d, out),
        lambda: nyop.scale(resize, d, src, [d, None], [out, out]),
        lambda: nyop.batchCropResize([rect(0, 0, 8, 8), None], resize, d, src, d, [out, out]),
    ]:
        with pytest.raises(RuntimeError, match="^$"):
            call()
    # None for a record passed by pointer or a handle: the library answers.
    assert nyop.crop(None, d, src, d, out) == 200003
    assert nyop.resizeCopyMakeBorder(resize, border, values(1, 2, 3), None, d, src, d, out) == 200003
    assert nyop.resize(resize, d, None, d, out) == 200003
    assert nyop.batchCropResize([rect(0, 0, 8, 8)], resize, d, src, d, [None]) == 200003
    assert sim.snapshots() == []


def test_count_mismatch_and_empty_lists(sim, mem):
    src = mem[0]
    d = desc(*NV12_IN)
    resize = nyop.resizeType.nyopRESIZE_BILINEAR_CV
    with pytest.raises(TypeError, match=r"^nyop scale error\. Output imageDescs size != output handles size\.$"):
        nyop.scale(resize, d, src, [desc(64, 64, 64, 64), desc(32, 32, 32, 32)], [mem[1]])
    with pytest.raises(TypeError, match="batchCropResize"):
        nyop.batchCropResize([rect(0, 0, 8, 8)] * 3, resize, d, src, desc(8, 8, 8, 8), mem[1:3])
    assert nyop.scale(resize, d, src, [], []) == 200003
    assert nyop.batchCropResize([], resize, d, src, d, []) == 200003
    with pytest.raises(TypeError):
        nyop.scale(resize, d, src, desc(64, 64, 64, 64), mem[1])
    assert sim.snapshots() == []


def test_scale_and_batch_crop_resize_outputs_in_order(sim, mem):
    src, outs = mem[0], mem[1:4]
    d = desc(*NV12_IN)
    sizes = [(640, 360), (320, 180), (160, 90)]
    assert nyop.scale(nyop.resizeType.nyopRESIZE_BILINEAR, d, src, [desc(w, h, w, h) for w, h in sizes], outs) == 0
    rects = (rect(0, 0, 64, 64), rect(64, 0, 64, 64), rect(0, 64, 32, 32))
    assert nyop.batchCropResize(rects, nyop.resizeType.nyopRESIZE_BILINEAR_CV, d, src, desc(32, 32, 32, 32), outs) == 0
    runs = sim.snapshots()
    assert len(runs) == 2
    expected = [nybase.getHandleAddress(h) for h in outs]
    for run in runs:
        args = run.arguments[0]
        configs, inputs, outputs = struct.unpack_from("<3I", args, 12)
        assert (inputs, outputs) == (1, 3)
        assert list(struct.unpack_from("<3Q", args, 24 + 8 * (configs + 1))) == expected
