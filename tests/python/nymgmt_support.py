"""Shared pieces of the management tests: the simulated host's test control
(nymgmt_sim.h of libnymgmt) through ctypes, and a fixture that starts every
test on the default host (2 cards x 2 dies, library initialised).

Import the fixtures into a test module with
``from nymgmt_support import host, mgmt  # noqa: F401``.
"""
import ctypes
import os
from pathlib import Path

import pytest

import _nystream_pybind11

nymgmt = _nystream_pybind11.nymgmt

_BUILD_DIR = Path(os.environ.get("NYS_BUILD_DIR", Path(__file__).resolve().parents[2] / "build"))

# Default host as the simulation describes it.
CARDS = 2
DIES_PER_CARD = 2
PROCESSES_PER_DIE = 2
BUS_IDS = ["0000:3b:00.0", "0000:5e:00.0"]
CARD_IDS = [0x10, 0x11]

# Sensor families: Python call, class, list property, entry count, unit and
# the value of entry 0 on die 0 (entry i of die s is that + 16 s + i).
SENSORS = [
    ("getPllClocks", "pllClock", "clockArray", 12, 2, 800),
    ("getTemperature", "temperature", "temperature", 15, 1, 30),
    ("getPower", "power", "power", 4, 4, 5000),
    ("getPinVolt", "pinVolt", "pinVolt", 6, 3, 700),
    ("getPowerCur", "powerCur", "powerCur", 3, 5, 1000),
    ("getPowerVolt", "powerVolt", "powerVolt", 3, 3, 800),
    ("getTempThreshold", "tempThreshold", "tempThreshold", 3, 1, 85),
]


class Host:
    """The simulated host's test control. Functions are named by their
    library name ("nymgmtGetCardInfo")."""

    def __init__(self):
        lib = ctypes.CDLL(str(_BUILD_DIR / "lib" / "libnymgmt.so"))
        c = ctypes
        for name, res, args in [
            ("nymgmtSimReset", None, []),
            ("nymgmtSimLoadTopology", c.c_int, [c.c_uint32, c.c_uint32, c.c_uint32]),
            ("nymgmtSimForceStatus", c.c_int, [c.c_char_p, c.c_uint32]),
            ("nymgmtSimForceCount", c.c_int, [c.c_char_p, c.c_int64]),
            ("nymgmtSimPatchNext", c.c_int, [c.c_char_p, c.c_uint32, c.c_uint32, c.c_char_p, c.c_uint32]),
            ("nymgmtSimNullText", c.c_int, [c.c_char_p, c.c_int]),
            ("nymgmtSimCallCount", c.c_uint32, [c.c_char_p]),
            ("nymgmtSimLastArg", c.c_int, [c.c_char_p, c.c_char_p, c.POINTER(c.c_uint64)]),
            ("nymgmtSimLastText", c.c_int64, [c.c_char_p, c.c_char_p, c.c_char_p, c.c_uint32]),
        ]:
            fn = getattr(lib, name)
            fn.restype = res
            fn.argtypes = args
        self._lib = lib

    @staticmethod
    def _ok(rc, what):
        assert rc == 0, f"test control refused {what}"

    def reset(self):
        self._lib.nymgmtSimReset()

    def topology(self, cards, dies_per_card, processes_per_die=PROCESSES_PER_DIE):
        self._ok(self._lib.nymgmtSimLoadTopology(cards, dies_per_card, processes_per_die), "topology")

    def force_status(self, function, status):
        self._ok(self._lib.nymgmtSimForceStatus(function.encode(), status), function)

    def force_count(self, function, count):
        self._ok(self._lib.nymgmtSimForceCount(function.encode(), count), function)

    def patch_next(self, function, offset, data, record=0):
        self._ok(self._lib.nymgmtSimPatchNext(function.encode(), record, offset, bytes(data), len(data)),
                 function)

    def null_text(self, function, on=True):
        self._ok(self._lib.nymgmtSimNullText(function.encode(), 1 if on else 0), function)

    def calls(self, function):
        return self._lib.nymgmtSimCallCount(function.encode())

    def arg(self, function, name):
        """The named argument of the last call (pointers as addresses, 0 for NULL)."""
        value = ctypes.c_uint64()
        self._ok(self._lib.nymgmtSimLastArg(function.encode(), name.encode(), ctypes.byref(value)),
                 f"{function}.{name}")
        return value.value

    def text(self, function, name):
        """The named text of the last call as bytes, or None for a NULL text."""
        buf = ctypes.create_string_buffer(512)
        n = self._lib.nymgmtSimLastText(function.encode(), name.encode(), buf, len(buf))
        assert n != -1, f"no text {function}.{name}"
        return None if n == -2 else buf.raw[:n]


_HOST = Host()


@pytest.fixture
def host():
    """The test control, on a fresh default host (nothing initialised)."""
    _HOST.reset()
    yield _HOST
    _HOST.reset()


@pytest.fixture
def mgmt(host):
    """The nymgmt submodule on a fresh default host with the library
    initialised."""
    assert nymgmt.init() == nymgmt.opStatus.NYMGMT_SUCCESS
    return nymgmt


def die_handles():
    """Die handles of the default host in sequence order."""
    return [nymgmt.getDieHandleByIndex(nymgmt.getCardHandleByIndex(c), d)
            for c in range(CARDS) for d in range(DIES_PER_CARD)]
