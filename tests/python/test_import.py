"""Import of the module: top-level attributes, submodules and their order."""
import re

from conftest import run_isolated

MODULE_DOC = ("\n        The Nyvex SDK\n        -----------------------\n        .. currentmodule:: nystream\n"
              "        .. autosummary::\n           :toctree: _generate\n           nybase\n           nymedia\n"
              "           nyrt\n           nymgmt\n           nyop\n    ")


def test_import_attributes_and_submodules():
    r = run_isolated("""
        import sys, json, _nystream_pybind11 as m
        subs = ["nybase", "nymedia", "nyrt", "nyop", "nymgmt"]
        print(json.dumps({
            "doc": m.__doc__, "version": m.__version__, "time": m.__time_compiled__,
            "modules": [n for n in sys.modules if n.startswith("_nystream_pybind11.")],
            "docs": {s: getattr(m, s).__doc__ for s in subs},
            "names": {s: getattr(m, s).__name__ for s in subs},
            "same": all(sys.modules["_nystream_pybind11." + s] is getattr(m, s) for s in subs),
            "md5_nyop": hasattr(m.nyop, "genFileMd5sum"), "md5_top": hasattr(m, "genFileMd5sum"),
            "public": sorted(n for n in vars(m) if not n.startswith("__")),
        }))
    """)
    assert r.returncode == 0, r.stderr
    import json
    got = json.loads(r.stdout)
    assert got["doc"] == MODULE_DOC
    assert got["version"] == "2.1.1.3"
    assert re.match(r"^[A-Z][a-z]{2} [ \d]\d \d{4} \d\d:\d\d:\d\d$", got["time"]), got["time"]
    # Created in init order: nybase, nymedia, nyrt, nyop, nymgmt.
    assert got["modules"] == ["_nystream_pybind11." + s for s in ("nybase", "nymedia", "nyrt", "nyop", "nymgmt")]
    assert got["same"]
    assert got["docs"] == {
        "nybase": "nyvex common library.",
        "nymedia": "nyvex media engine.",
        "nyrt": "nyvex Accelerate Language.",
        "nyop": "nyvex  preprocess op engine.",
        "nymgmt": "nyvex management library.",
    }
    assert got["names"]["nyop"] == "_nystream_pybind11.nyop"
    assert got["md5_nyop"] and not got["md5_top"]
    assert got["public"] == ["nybase", "nymedia", "nymgmt", "nyop", "nyrt"]


def test_second_import_returns_the_same_module():
    r = run_isolated("""
        import importlib, _nystream_pybind11 as a
        b = importlib.import_module("_nystream_pybind11")
        assert a is b and a.nybase is b.nybase
    """)
    assert r.returncode == 0, r.stderr
