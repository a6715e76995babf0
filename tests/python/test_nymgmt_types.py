"""nymgmt enumerations, constants and result classes, and records as the
library hands them over byte by byte."""
import struct

import pytest

from nymgmt_support import host, mgmt, nymgmt  # noqa: F401

CONSTANTS = {
    "nymgmtER_SUCCESS": 0,
    "MAX_PLL_CLOCK_SUBMODULE": 12,
    "MAX_TEMPERATURE_SUBMODULE": 15,
    "MAX_TEMP_THRESHOLD_SUBMODULE": 3,
    "MAX_POWER_SUMMODULE": 4,
    "MAX_POWER_CURRENT_SUMMODULE": 3,
    "MAX_POWER_VOLTAGE_SUMMODULE": 3,
    "MAX_PIN_VOLT_SUMMODULE": 6,
    "MAX_PVT_VOLT_SUMMODULE": 7,
    "MAX_DIE_CMCU_NUM": 1,
    "MAX_DIE_VDSP_NUM": 4,
    "MAX_DIE_VDMCU_NUM": 3,
    "MAX_DIE_VEMCU_NUM": 4,
}

# Every class with its properties: plain values, texts, nested classes, lists.
CLASSES = {
    "pciCardId": {"renderId": 0, "cardId": 0},
    "pciSubSystemId": {"subRenderId": 0, "subcardId": 0},
    "nodeMajorMinor": {"minor": 0, "major": 0},
    "dieIndex": {"dieId": 0, "cardId": 0, "seqNum": 0},
    "nodeBaseInfo": {"name": "", "majorMinor": "nodeMajorMinor"},
    "dieBaseInfo": {"dieIndex": "dieIndex", "nydevBaseInfo": "nodeBaseInfo",
                    "renderBaseInfo": "nodeBaseInfo", "videoBaseInfo": "nodeBaseInfo"},
    "aiDevInfo": {"dieIndex": "dieIndex", "aiBaseInfo": "nodeBaseInfo"},
    "codecDevInfo": {"dieIndex": "dieIndex", "videoBaseInfo": "nodeBaseInfo"},
    "pciInfo": {"busId": "", "domain": 0, "bus": 0, "card": 0, "pciId": "pciCardId",
                "pciSubId": "pciSubSystemId", "pcieCardBaseInfo": "nodeBaseInfo",
                "pcieCardVersionBaseInfo": "nodeBaseInfo", "pcieCardCtlBaseInfo": "nodeBaseInfo"},
    "capability": {"aiCapability": 0, "videoCapability": 0},
    "cardInfo": {"cardId": 0, "uuid": "", "cardTypeName": "", "pciInfo": "pciInfo",
                 "cardCapability": "capability", "manNodeBaseInfo": "nodeBaseInfo", "dieNum": 0,
                 "dieInfo": []},
    "fanSpeedInfo": {"fanSpeedLevel": 0},
    "pllClock": {"unit": 0, "clockArray": []},
    "temperature": {"unit": 0, "temperature": []},
    "tempThreshold": {"unit": 0, "tempThreshold": []},
    "pinVolt": {"unit": 0, "pinVolt": []},
    "power": {"unit": 0, "power": []},
    "powerCur": {"unit": 0, "powerCur": []},
    "powerVolt": {"unit": 0, "powerVolt": []},
    "memUtilizationRate": {"total": 0, "free": 0, "used": 0, "utilizationRate": 0},
    "utilizationRate": {"ai": 0, "vdsp": 0, "vemcu": 0, "vdmcu": 0},
    "mcuUtilizationRate": {"ai": 0, "vdsp": [], "vemcu": [], "vdmcu": []},
    "processInfo": {"pid": 0, "memused": 0, "name": ""},
}


def assert_zero(obj, cls_name):
    for prop, expected in CLASSES[cls_name].items():
        value = getattr(obj, prop)
        if isinstance(expected, str) and expected in CLASSES:
            assert type(value).__name__ == expected, prop
            assert_zero(value, expected)
        else:
            assert value == expected and type(value) is type(expected), f"{cls_name}.{prop}"


def test_status_enum_and_constants():
    s = nymgmt.opStatus
    assert s(70014) == s.NYMGMT_ERROR_PROFILER_ALREADY_STOP == s.NYMGMT_ERROR_PROFILER_EXPORT_FILE_TYPE_INVALID
    assert s(70014).name == "NYMGMT_ERROR_PROFILER_ALREADY_STOP"
    assert len(s.__members__) == 20 and 70015 not in {int(v) for v in s.__members__.values()}
    assert [int(v) for v in nymgmt.logLevel.__members__.values()] == list(range(7))
    assert {k: getattr(nymgmt, k) for k in CONSTANTS} == CONSTANTS
    for name in ("NYMGMT_SUCCESS", "MAX_POWER_SUBMODULE", "MAX_PIN_VOLT_SUBMODULE"):
        assert not hasattr(nymgmt, name)
    assert nymgmt.errorString(s.NYMGMT_ERROR_UNINITIALIZED) == "management library not initialized"


@pytest.mark.parametrize("cls_name", list(CLASSES))
def test_new_objects_read_zeros_and_refuse_writes(cls_name):
    obj = getattr(nymgmt, cls_name)()
    assert_zero(obj, cls_name)
    for prop in CLASSES[cls_name]:
        with pytest.raises(AttributeError):
            setattr(obj, prop, getattr(obj, prop))


def test_lists_are_copies_and_nested_objects_views(mgmt, host):
    host.patch_next("nymgmtGetCardInfo", 2, b"uuid-1")
    card = mgmt.getCardInfo([])[0]
    dies = card.dieInfo
    dies.append(None)
    assert len(card.dieInfo) == 2 and card.dieInfo is not card.dieInfo
    assert card.pciInfo.pciId.cardId == card.cardId == 0x10
    assert card.uuid.startswith("uuid-1")


# ---- records from raw bytes ----

def test_packed_die_index_unpacks_and_goes_back_unchanged(mgmt, host):
    host.patch_next("nymgmtGetDieIndexByDevIndex", 0, bytes([0x78, 0x56, 0x34, 0x12]))
    index = mgmt.getDieIndexByDevIndex(0)
    assert (index.dieId, index.cardId, index.seqNum) == (0x78, 0x3456, 0x12)
    with pytest.raises(RuntimeError, match=r"^get die handle by dieIndex error, ret: 70006\.$"):
        mgmt.getDieHandleByDieIndex(index)
    assert host.arg("nymgmtGetDieHandleByDieIndex", "dieIndex") == 0x12345678
    with pytest.raises(RuntimeError, match=r"^$"):
        mgmt.getDieHandleByDieIndex(None)
    assert host.calls("nymgmtGetDieHandleByDieIndex") == 1


@pytest.mark.parametrize("call, function, offset, size, read", [
    (lambda m: m.getManageNodeAttribute(), "nymgmtGetManageNodeAttribute", 0, 64, lambda r: r.name),
    (lambda m: m.getUUID(m.getCardHandleByIndex(0)), "nymgmtGetUUID", 0, 64, lambda r: r),
    (lambda m: m.getCardInfo([])[0], "nymgmtGetCardInfo", 2, 32, lambda r: r.uuid),
    (lambda m: m.getPciInfo(m.getCardHandleByIndex(0)), "nymgmtGetPciInfo", 0, 16, lambda r: r.busId),
])
def test_texts_without_zero_byte_keep_their_whole_field(mgmt, host, call, function, offset, size, read):
    host.patch_next(function, offset, b"x" * size)
    assert read(call(mgmt)) == "x" * size


def test_text_that_is_not_utf8_raises_only_when_read(mgmt, host):
    h = mgmt.getDieHandleByIndex(mgmt.getCardHandleByIndex(0), 0)
    host.patch_next("nymgmtGetRunningProcesses", 8, b"bad\xff\xfe\x00", record=1)
    processes = mgmt.getRunningProcesses(h, [])
    assert processes[0].name == "nyworker-0-0"
    assert processes[1].pid == 1001
    with pytest.raises(UnicodeDecodeError):
        processes[1].name
    host.patch_next("nymgmtGetUUID", 0, b"\xc3\x28\x00")
    with pytest.raises(UnicodeDecodeError):
        mgmt.getUUID(mgmt.getCardHandleByIndex(0))


def test_card_record_die_count_and_subsystem_id(mgmt, host):
    host.patch_next("nymgmtGetCardInfo", 384, struct.pack("<I", 7))
    host.patch_next("nymgmtGetCardInfo", 68 + 32, bytes([0x11, 0x22, 0x33, 0x44]))
    card = mgmt.getCardInfo([])[0]
    assert card.dieNum == 7
    assert len(card.dieInfo) == 4
    assert card.pciInfo.pciSubId.subRenderId == 0x11 and card.pciInfo.pciSubId.subcardId == 0x22


def test_all_ones_read_signed_in_controller_lists_and_unsigned_elsewhere(mgmt, host):
    h = mgmt.getDieHandleByIndex(mgmt.getCardHandleByIndex(0), 0)
    host.patch_next("nymgmtGetMcuUtilizationRate", 0, b"\xff" * 48)
    mcu = nymgmt.mcuUtilizationRate()
    mgmt.getMcuUtilizationRate(h, mcu)
    assert (mcu.ai, mcu.vdsp, mcu.vemcu, mcu.vdmcu) == (-1, [-1] * 4, [-1] * 4, [-1] * 3)
    host.patch_next("nymgmtGetTemperature", 0, b"\xff" * 64)
    t = nymgmt.temperature()
    mgmt.getTemperature(h, t)
    assert t.unit == 4294967295 and t.temperature == [4294967295] * 15
