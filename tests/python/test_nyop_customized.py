"""nyop.CustomizedOp over the two-operator ELF fixture."""
import ctypes
import struct

import pytest

from _nystream_pybind11 import nyop
from conftest import run_isolated
from nyop_support import DT, ELF_FIXTURE, ELF_OP_NAMES, config_records, dataset, device_memory


def test_whole_road(sim):
    obj = nyop.CustomizedOp("op_mul", str(ELF_FIXTURE))
    # The description stays in the object.
    obj.setInputCount(2**32 - 1)
    obj.setOutputCount(1)
    obj.setInputSize([16, 32])
    obj.setOutputSize([16])
    obj.setInputShape([[1, 2, 3], [4]])
    obj.setOutputShape([[-1, 2**31 - 1]])
    obj.setIsRunModelInput(1)
    obj.setIsDynamicInputShape(0)

    assert obj.loadCustomizedOp() == 0
    assert obj.getCustomizedOpCount() == 2
    assert sorted(obj.getCustomizedOpName(i) for i in range(2)) == ELF_OP_NAMES
    assert obj.getCustomizedOpName(2) == ""
    op = obj.createCustomizedOp()
    assert op is not None
    # The library's defaults, not the description.
    assert nyop.getNyopOPAttrUint32(op, "input_count", DT.nyopDT_UINT_32) == 1
    assert ctypes.string_at(nyop.getNyopOPAttrUint64(op, "name", DT.nyopDT_UINT_64)) == b"op_mul"

    block = ctypes.create_string_buffer(bytes(range(16)), 16)
    assert obj.setCustomizedOpConfig(ctypes.addressof(block), 16) == 0
    assert obj.setCustomizedOpConfig(ctypes.addressof(block), 0) == 200003
    assert obj.setCustomizedOpConfig(ctypes.addressof(block), 16) == 0
    ds_in, ds_out = dataset(device_memory()), dataset(device_memory())
    sim.clearSnapshots()
    assert nyop.executeOp(op, ds_in, ds_out) == 0
    runs = sim.snapshots()
    assert len(runs) == 1
    assert config_records(runs[0])[0][:16] == bytes(range(16))

    assert nyop.destroyOp(op) == 0
    assert obj.unloadCustomizedOps() == 0
    assert obj.destroyCustomizedOpInfo() == 0


def test_new_object_and_refusals():
    obj = nyop.CustomizedOp("op_add", str(ELF_FIXTURE))
    with pytest.raises(RuntimeError, match=r"^get customized op count error, ret: 200003\.$"):
        obj.getCustomizedOpCount()
    with pytest.raises(RuntimeError, match=r"^get customized op name error, ret: 200003\.$"):
        obj.getCustomizedOpName(0)
    with pytest.raises(RuntimeError, match=r"^create customized op error, ret: 200003\.$"):
        obj.createCustomizedOp()
    assert obj.setCustomizedOpConfig(0x1000, 16) == 200003
    assert obj.unloadCustomizedOps() == 200003
    assert obj.destroyCustomizedOpInfo() == 200003
    for setter, bad in [(obj.setInputCount, -1), (obj.setInputCount, 2**32), (obj.setInputSize, [-1]),
                        (obj.setOutputShape, [[2**31]]), (obj.setIsRunModelInput, 2**31)]:
        with pytest.raises(TypeError):
            setter(bad)
    with pytest.raises(RuntimeError, match=r"^get customized op name error, ret: 200003\.$"):
        obj.getCustomizedOpName(-1)

    missing = nyop.CustomizedOp("op_add", str(ELF_FIXTURE) + ".missing")
    assert missing.loadCustomizedOp() == 200011
    with pytest.raises(ValueError, match="embedded null byte"):
        nyop.CustomizedOp("op_add", "a\0b")

    # A name the file does not hold.
    other = nyop.CustomizedOp("op_div", str(ELF_FIXTURE))
    assert other.loadCustomizedOp() == 0
    with pytest.raises(RuntimeError, match=r"^create customized op error, ret: 200003\.$"):
        other.createCustomizedOp()
    assert other.destroyCustomizedOpInfo() == 0


def test_after_destroying_the_registry_isolated():
    result = run_isolated(f"""
        import ctypes
        from _nystream_pybind11 import nyop
        obj = nyop.CustomizedOp("op_add", {str(ELF_FIXTURE)!r})
        assert obj.loadCustomizedOp() == 0
        op = obj.createCustomizedOp()
        assert obj.destroyCustomizedOpInfo() == 0
        for call, text in [(obj.getCustomizedOpCount, "get customized op count"),
                           (lambda: obj.getCustomizedOpName(0), "get customized op name"),
                           (obj.createCustomizedOp, "create customized op")]:
            try:
                call()
            except RuntimeError as e:
                assert str(e) == text + " error, ret: 200003.", e
            else:
                raise AssertionError(text)
        assert obj.unloadCustomizedOps() == 200003
        assert obj.destroyCustomizedOpInfo() == 200003
        block = ctypes.create_string_buffer(16)
        assert obj.setCustomizedOpConfig(ctypes.addressof(block), 16) == 0
        assert nyop.destroyOp(op) == 0
        assert obj.loadCustomizedOp() == 0
        assert obj.getCustomizedOpCount() == 2
        assert obj.destroyCustomizedOpInfo() == 0
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_op_name_outlives_the_object_isolated():
    result = run_isolated(f"""
        import ctypes, gc
        from _nystream_pybind11 import nyop
        DT = nyop.dataType
        obj = nyop.CustomizedOp("op_" + "add", {str(ELF_FIXTURE)!r})
        assert obj.loadCustomizedOp() == 0
        op = obj.createCustomizedOp()
        del obj
        gc.collect()
        name = nyop.getNyopOPAttrUint64(op, "name", DT.nyopDT_UINT_64)
        assert ctypes.string_at(name) == b"op_add"
        assert nyop.destroyOp(op) == 0
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
