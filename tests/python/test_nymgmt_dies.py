"""nymgmt die functions: die lists and handles, sensors, utilisation and
processes on the simulated host."""
import pytest

from nymgmt_support import (CARD_IDS, DIES_PER_CARD, PROCESSES_PER_DIE, SENSORS, die_handles, host,  # noqa: F401
                            mgmt, nymgmt)

S = nymgmt.opStatus

# Each fill call with its class and the start of its failure text.
FILL_CALLS = {
    "getPllClocks": ("pllClock", "get pll clocks"),
    "getTemperature": ("temperature", "get temperature"),
    "getPower": ("power", "get power"),
    "getPinVolt": ("pinVolt", "get pin voltage"),
    "getPowerCur": ("powerCur", "get power current"),
    "getPowerVolt": ("powerVolt", "get power voltage"),
    "getTempThreshold": ("tempThreshold", "get temperature threshold"),
    "getMcuUtilizationRate": ("mcuUtilizationRate", "get mcu utilization rate"),
}


def test_die_lists_and_handles_agree(mgmt):
    handles = die_handles()
    assert len(set(handles)) == 4
    for c in range(2):
        card = mgmt.getCardHandleByIndex(c)
        assert mgmt.getDieCount(card) == DIES_PER_CARD
        old = object()
        dies = mgmt.getDieInfo(card, [old])
        assert dies[0] is old and len(dies) == 1 + DIES_PER_CARD
        for d, die in enumerate(dies[1:]):
            seq = c * DIES_PER_CARD + d
            assert (die.dieIndex.dieId, die.dieIndex.cardId, die.dieIndex.seqNum) == (d, CARD_IDS[c], seq)
            assert die.renderBaseInfo.name == f"/dev/dri/renderD{128 + seq}"
            assert mgmt.getDieHandleByDieIndex(die.dieIndex) == handles[seq]
            assert mgmt.getDieHandleByDieIndex(mgmt.getDieIndexByDevIndex(seq)) == handles[seq]


def test_die_info_with_no_dies_leaves_the_list(mgmt, host):
    host.topology(1, 0)
    items = ["x"]
    assert mgmt.getDieInfo(mgmt.getCardHandleByIndex(0), items) is items and items == ["x"]


@pytest.mark.parametrize("call, cls, prop, count, unit, base", SENSORS)
def test_sensors_of_every_die(mgmt, call, cls, prop, count, unit, base):
    obj = getattr(nymgmt, cls)()
    for seq, h in enumerate(die_handles()):
        for _ in range(2):  # a refill keeps exactly the record's entries
            assert getattr(mgmt, call)(h, obj) == S.NYMGMT_SUCCESS
            assert obj.unit == unit
            assert getattr(obj, prop) == [base + 16 * seq + i for i in range(count)]


def test_controller_use_memory_and_unit_use(mgmt):
    for seq, h in enumerate(die_handles()):
        mcu = nymgmt.mcuUtilizationRate()
        for _ in range(2):
            assert mgmt.getMcuUtilizationRate(h, mcu) == S.NYMGMT_SUCCESS
        assert mcu.ai == 10 + seq
        assert mcu.vdsp == [20 + 16 * seq + i for i in range(4)]
        assert mcu.vemcu == [40 + 16 * seq + i for i in range(4)]
        assert mcu.vdmcu == [60 + 16 * seq + i for i in range(3)]
        mem = mgmt.getMemUtilizationRate(h)
        assert mem.used == (seq + 1) * (256 << 20) and mem.total == mem.free + mem.used == 16 << 30
        assert mem.utilizationRate == mem.used * 100 // mem.total
        use = mgmt.getUtilizationRate(h)
        assert (use.ai, use.vdsp, use.vemcu, use.vdmcu) == (10 + seq, 20 + seq, 30 + seq, 40 + seq)
        assert mgmt.getUtilizationRate(h) is not use


@pytest.mark.parametrize("call", list(FILL_CALLS))
def test_sensor_failure_raises_and_leaves_the_object(mgmt, host, call):
    cls, text = FILL_CALLS[call]
    h = die_handles()[1]
    obj = getattr(nymgmt, cls)()
    getattr(mgmt, call)(h, obj)
    before = {p: getattr(obj, p) for p in dir(obj) if not p.startswith("_")}
    function = "nymgmt" + call[0].upper() + call[1:]
    host.force_status(function, 70006)
    with pytest.raises(RuntimeError, match=rf"^{text} error, ret: 70006\.$"):
        getattr(mgmt, call)(h, obj)
    assert {p: getattr(obj, p) for p in before} == before
    calls = host.calls(function)
    with pytest.raises(TypeError):
        getattr(mgmt, call)(h, None)
    with pytest.raises(TypeError):
        getattr(mgmt, call)(h, nymgmt.capability())
    assert host.calls(function) == calls


@pytest.mark.parametrize("call, prefix, pid0, mem0", [
    ("getRunningProcesses", "nyworker", 1000, 64),
    ("getNetWorkRunningInfo", "nynet", 5000, 32),
])
def test_process_lists_are_appended(mgmt, host, call, prefix, pid0, mem0):
    for seq, h in enumerate(die_handles()):
        items = getattr(mgmt, call)(h, ["old"])
        assert items[0] == "old" and len(items) == 1 + PROCESSES_PER_DIE
        for k, p in enumerate(items[1:]):
            assert type(p).__name__ == "processInfo"
            assert (p.pid, p.memused, p.name) == (pid0 + 10 * seq + k, mem0 * (k + 1) + seq, f"{prefix}-{seq}-{k}")
    function = "nymgmt" + call[0].upper() + call[1:]
    host.force_count(function, 1000)
    assert len(getattr(mgmt, call)(die_handles()[0], [])) == 64
    host.force_status(function, 70006)
    items = []
    with pytest.raises(RuntimeError, match=r"error, ret: 70006\.$"):
        getattr(mgmt, call)(die_handles()[0], items)
    assert items == []


@pytest.mark.parametrize("function, call, text", [
    ("nymgmtGetDieCount", lambda m, c, d: m.getDieCount(c), "get die count"),
    ("nymgmtGetDieInfo", lambda m, c, d: m.getDieInfo(c, []), "get die info"),
    ("nymgmtGetDieHandleByIndex", lambda m, c, d: m.getDieHandleByIndex(c, 0), "get die handle by index"),
    ("nymgmtGetMemUtilizationRate", lambda m, c, d: m.getMemUtilizationRate(d), "get memory utilization rate"),
    ("nymgmtGetUtilizationRate", lambda m, c, d: m.getUtilizationRate(d), "get utilization rate"),
    ("nymgmtGetRunningProcesses", lambda m, c, d: m.getRunningProcesses(d, []), "get running processes"),
    ("nymgmtGetNetWorkRunningInfo", lambda m, c, d: m.getNetWorkRunningInfo(d, []), "get network running info"),
])
def test_die_value_calls_raise_their_text(mgmt, host, function, call, text):
    card, die = mgmt.getCardHandleByIndex(0), die_handles()[0]
    host.force_status(function, 4294967295)
    with pytest.raises(RuntimeError, match=rf"^{text} error, ret: -1\.$"):
        call(mgmt, card, die)
