"""nymgmt library, device and card functions on the simulated host."""
from pathlib import Path

import pytest

from conftest import run_isolated

from nymgmt_support import BUS_IDS, CARD_IDS, CARDS, host, mgmt, nymgmt  # noqa: F401

S = nymgmt.opStatus


# ---- library ----

def test_init_and_shutdown_return_statuses(host):
    host.force_status("nymgmtInit", 70014)
    forced = nymgmt.init()
    assert isinstance(forced, S) and forced.name == "NYMGMT_ERROR_PROFILER_ALREADY_STOP"
    host.force_status("nymgmtInit", 0)
    with pytest.raises(RuntimeError, match=r"^get card count error, ret: 70001\.$"):
        nymgmt.getCardCount()
    first, second = nymgmt.init(), nymgmt.init()
    assert (first, second) == (S.NYMGMT_SUCCESS, S.NYMGMT_ERROR_INITIALIZED)
    assert isinstance(second, S)
    host.force_status("nymgmtShutDown", 70005)
    assert nymgmt.shutDown() == S.NYMGMT_ERROR_INITI_FAIL


def test_version_texts(mgmt, host):
    assert mgmt.getVersion() == "nymgmt 1.4.2 (simulated host)"
    assert mgmt.getDriverSWVersion() == "nyvex-driver 3.4.1-sim"
    host.null_text("nymgmtGetVersion")
    host.null_text("nymgmtErrorString")
    assert mgmt.getVersion() is None
    assert mgmt.errorString(S.NYMGMT_SUCCESS) is None


def test_log_calls_pass_their_arguments_verbatim(mgmt, host):
    assert mgmt.setLogLevel(nymgmt.logLevel.NYMGMT_LOG_NONE) == S.NYMGMT_SUCCESS
    assert host.arg("nymgmtSetLogLevel", "level") == 6
    st = mgmt.logMsg(nymgmt.logLevel.NYMGMT_LOG_INFO, "src %s", S.NYMGMT_ERROR_MAX, "100% %s %n")
    assert st == S.NYMGMT_SUCCESS
    assert host.text("nymgmtLogMsg", "source") == b"src %s"
    assert host.text("nymgmtLogMsg", "message") == b"100% %s %n"
    assert (host.arg("nymgmtLogMsg", "level"), host.arg("nymgmtLogMsg", "status")) == (2, 79999)
    host.force_status("nymgmtLogMsg", 70008)
    st = mgmt.logMsg(nymgmt.logLevel.NYMGMT_LOG_INFO, "a", S.NYMGMT_SUCCESS, "b")
    assert st == S.NYMGMT_ERROR_INPUT_PARAMETER_ERROR


@pytest.mark.parametrize("function, call, error", [
    ("nymgmtLogMsg", lambda m: m.logMsg(nymgmt.logLevel.NYMGMT_LOG_INFO, None, S.NYMGMT_SUCCESS, "b"), TypeError),
    ("nymgmtLogMsg", lambda m: m.logMsg(2, "a", S.NYMGMT_SUCCESS, "b"), TypeError),
    ("nymgmtLogMsg", lambda m: m.logMsg(nymgmt.logLevel.NYMGMT_LOG_INFO, "a", None, "b"), RuntimeError),
    ("nymgmtSetLogLevel", lambda m: m.setLogLevel(None), RuntimeError),
    ("nymgmtErrorString", lambda m: m.errorString(None), RuntimeError),
    ("nymgmtGetAiDevInfo", lambda m: m.getAiDevInfo(-1), TypeError),
    ("nymgmtGetCardHandleByIndex", lambda m: m.getCardHandleByIndex(2 ** 32), TypeError),
    ("nymgmtGetUUID", lambda m: m.getUUID(-1), TypeError),
    ("nymgmtGetUUID", lambda m: m.getUUID(2 ** 64), TypeError),
    ("nymgmtGetUUID", lambda m: m.getUUID(1.0), TypeError),
])
def test_arguments_refused_before_the_call(mgmt, host, function, call, error):
    with pytest.raises(error) as info:
        call(mgmt)
    if error is RuntimeError:
        assert str(info.value) == ""
    assert host.calls(function) == 0


# ---- devices ----

def test_device_lists(mgmt, host):
    assert mgmt.getAiDeviceCount() == mgmt.getCodecDeviceCount() == 4
    assert mgmt.getAiDevInfo(0) == []
    assert host.arg("nymgmtGetAiDevInfo", "count") == 0
    ai, codec = mgmt.getAiDevInfo(4), mgmt.getCodecDevInfo(3)
    assert [type(d).__name__ for d in ai] == ["aiDevInfo"] * 4 and len(codec) == 3
    assert len({id(d) for d in ai}) == 4
    for i, (a, c) in enumerate(zip(ai, codec)):
        index = mgmt.getDieIndexByDevIndex(i)
        assert (a.dieIndex.seqNum, c.dieIndex.seqNum, index.seqNum) == (i, i, i)
        assert a.aiBaseInfo.name == f"/dev/nyvex{i}" and c.videoBaseInfo.name == f"/dev/video{i}"
        assert (a.aiBaseInfo.majorMinor.major, a.aiBaseInfo.majorMinor.minor) == (520, i)
    assert mgmt.getDieIndexByDevIndex(1) is not mgmt.getDieIndexByDevIndex(1)
    with pytest.raises(RuntimeError, match=r"^get ai device info error, ret: 70008\.$"):
        mgmt.getAiDevInfo(5)
    host.force_status("nymgmtGetCodecDevInfo", 5)
    with pytest.raises(RuntimeError, match=r"^get codec device info error, ret: 5\.$"):
        mgmt.getCodecDevInfo(0)


def test_device_list_too_large_to_allocate_raises_memory_error():
    # 2^32 - 1 records of 72 bytes: sized in 64 bits, the buffer cannot be had
    # and the library is not called. In a fresh interpreter, so that the
    # sanitizer runtime answers the failed allocation with NULL.
    result = run_isolated(f"""
        import sys
        sys.path.insert(0, {str(Path(__file__).parent)!r})
        from nymgmt_support import Host, nymgmt
        host = Host()
        host.reset()
        nymgmt.init()
        try:
            nymgmt.getAiDevInfo(2 ** 32 - 1)
        except MemoryError:
            print("MemoryError", host.calls("nymgmtGetAiDevInfo"))
    """, env={"ASAN_OPTIONS": "detect_leaks=0:allocator_may_return_null=1"})
    assert result.stdout.strip() == "MemoryError 0", result.stderr


# ---- cards ----

def test_card_list_and_lookups_agree(mgmt):
    cards = mgmt.getCardInfo([])
    assert mgmt.getCardCount() == CARDS == len(cards)
    for i, card in enumerate(cards):
        h = mgmt.getCardHandleByIndex(i)
        assert h == mgmt.getCardHandleByUUID(card.uuid) == mgmt.getCardHandleByPciBusId(BUS_IDS[i])
        assert h == mgmt.getCardHandleByCardId(CARD_IDS[i])
        assert mgmt.getUUID(h) == card.uuid and len(card.uuid) == 31
        assert card.cardId == CARD_IDS[i] and card.dieNum == 2
        assert [d.dieIndex.dieId for d in card.dieInfo] == [0, 1]
        assert [d.dieIndex.cardId for d in card.dieInfo] == [CARD_IDS[i]] * 2
        pci = mgmt.getPciInfo(h)
        assert (pci.busId, pci.bus, pci.pciId.cardId) == (BUS_IDS[i], card.pciInfo.bus, CARD_IDS[i])
        assert pci.pcieCardCtlBaseInfo.name == f"/dev/nyvex_ctl{i}"
        cap, fan = nymgmt.capability(), nymgmt.fanSpeedInfo()
        assert mgmt.getCapability(h, cap) == S.NYMGMT_SUCCESS == mgmt.getFanSpeedInfo(h, fan)
        assert cap.aiCapability == card.cardCapability.aiCapability != 0
        assert fan.fanSpeedLevel == 30 + 5 * i
        assert card.manNodeBaseInfo.name == f"/dev/nyvex_mgmt{i}"
    assert mgmt.getManageNodeAttribute().name == "/dev/nyvex_mgmt"
    assert len({mgmt.getCardHandleByIndex(i) for i in range(CARDS)}) == CARDS


class Items(list):
    pass


@pytest.mark.parametrize("cards, before, expected", [
    (2, [], 2),
    (2, ["a", "b", "c"], 5),
    (0, ["a"], 1),
    (2, Items(), 2),
])
def test_card_info_appends_to_the_list_passed(mgmt, host, cards, before, expected):
    host.topology(cards, 2)
    old = list(before)
    result = mgmt.getCardInfo(before)
    assert result is before and len(result) == expected
    assert result[:len(old)] == old
    assert all(type(c).__name__ == "cardInfo" for c in result[len(old):])


def test_card_info_refuses_a_tuple_and_caps_at_64(mgmt, host):
    with pytest.raises(TypeError):
        mgmt.getCardInfo(())
    assert host.calls("nymgmtGetCardInfo") == 0
    host.force_count("nymgmtGetCardInfo", 70)
    cards = mgmt.getCardInfo([])
    assert len(cards) == 64
    assert host.arg("nymgmtGetCardInfo", "capacity") == 64
    assert cards[0].cardId == 0x10 and cards[2].cardId == 0 and cards[2].dieInfo == []
    host.force_status("nymgmtGetCardInfo", 70004)
    items = ["old"]
    with pytest.raises(RuntimeError, match=r"^get card info error, ret: 70004\.$"):
        mgmt.getCardInfo(items)
    assert items == ["old"]


def test_handle_arguments_reach_the_library(mgmt, host):
    with pytest.raises(RuntimeError, match=r"^get card handle by card id error, ret: 70006\.$"):
        mgmt.getCardHandleByCardId(65535)
    assert host.arg("nymgmtGetCardHandleByCardId", "cardId") == 65535
    with pytest.raises(TypeError):
        mgmt.getCardHandleByCardId(65536)
    with pytest.raises(RuntimeError, match=r"^get card handle by uuid error, ret: 70007\.$"):
        mgmt.getCardHandleByUUID(None)
    assert host.arg("nymgmtGetHandleByUUID", "uuid") == 0
    with pytest.raises(RuntimeError, match=r"^get card handle by pci bus id error, ret: 70007\.$"):
        mgmt.getCardHandleByPciBusId(None)
    h = mgmt.getCardHandleByIndex(1)
    assert mgmt.getDieCount(h) == 2
    assert host.arg("nymgmtGetDieCount", "card") == h


def test_status_fills_hand_over_the_object_or_null(mgmt, host):
    h = mgmt.getCardHandleByIndex(0)
    assert mgmt.getCapability(h, None) == S.NYMGMT_ERROR_INPUT_PARAMETER_NULL
    assert host.arg("nymgmtGetCapability", "capability") == 0
    assert mgmt.getFanSpeedInfo(12345, nymgmt.fanSpeedInfo()) == S.NYMGMT_ERROR_CARD_NOTFOUND
    with pytest.raises(TypeError):
        mgmt.getCapability(h, nymgmt.fanSpeedInfo())
    cap = nymgmt.capability()
    host.force_status("nymgmtGetCapability", 70009)
    assert mgmt.getCapability(h, cap) == S.NYMGMT_ERROR_PCIE_MAJOR_ERROR
    assert cap.aiCapability == 0


@pytest.mark.parametrize("function, call, text", [
    ("nymgmtGetAiDeviceCount", lambda m: m.getAiDeviceCount(), "get ai device count"),
    ("nymgmtGetCodecDeviceCount", lambda m: m.getCodecDeviceCount(), "get codec device count"),
    ("nymgmtGetDieIndexByDevIndex", lambda m: m.getDieIndexByDevIndex(0), "get dieIndex by index"),
    ("nymgmtGetVersion", lambda m: m.getVersion(), "get version"),
    ("nymgmtGetCardCount", lambda m: m.getCardCount(), "get card count"),
    ("nymgmtGetHandleByUUID", lambda m: m.getCardHandleByUUID("u"), "get card handle by uuid"),
    ("nymgmtGetCardHandleByIndex", lambda m: m.getCardHandleByIndex(0), "get card handle by index"),
    ("nymgmtGetUUID", lambda m: m.getUUID(0), "get uuid"),
    ("nymgmtGetPciInfo", lambda m: m.getPciInfo(0), "get pci info"),
    ("nymgmtGetManageNodeAttribute", lambda m: m.getManageNodeAttribute(), "get manage node attribute"),
    ("nymgmtGetDriverSWVersion", lambda m: m.getDriverSWVersion(), "get driver SW version"),
])
def test_value_calls_raise_their_text(mgmt, host, function, call, text):
    host.force_status(function, 70003)
    with pytest.raises(RuntimeError, match=rf"^{text} error, ret: 70003\.$"):
        call(mgmt)
