"""The kit's Python module for the samples: _nystream_pybind11 from
PYTHONPATH or, in a source tree, from its build folder (build/lib). Imported
before the samples' other helpers, which import the module themselves.

An installed sample (<prefix>/share/nystream/samples/python) has no build
folder: without PYTHONPATH it says where the install put the module
(<prefix>/lib/python3/dist-packages) and ends with status 1."""
import glob
import importlib
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_LIB = os.path.normpath(os.path.join(HERE, "..", "..", "build", "lib"))


def _installed_module_folder():
    """The install's module folder where the module is there; else where
    it is in general."""
    folder = os.path.normpath(os.path.join(HERE, "..", "..", "..", "..", "lib", "python3", "dist-packages"))
    if glob.glob(os.path.join(folder, "_nystream_pybind11*.so")):
        return folder
    return "<prefix>/lib/python3/dist-packages of an install, build/lib of a built source tree"


def _import():
    try:
        return importlib.import_module("_nystream_pybind11")
    except ModuleNotFoundError as error:
        if error.name != "_nystream_pybind11":
            raise
    if not os.path.isdir(BUILD_LIB):
        name = os.path.splitext(os.path.basename(sys.argv[0]))[0]
        sys.exit(f"{name}: no module _nystream_pybind11: set PYTHONPATH to the kit's module folder, "
                 f"{_installed_module_folder()}")
    sys.path.insert(0, BUILD_LIB)
    return importlib.import_module("_nystream_pybind11")


nys = _import()
