"""The Python samples copied as an install lays them out: without
PYTHONPATH they say where the install's module folder is (or, without the
module there, where it goes; run with -E or -I, which leave PYTHONPATH out,
to run them without the option too), and sample.py says what gives the ELF file of
customized operators that only a build of the kit's tests writes."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, python_env
from samples_support import SAMPLES
from wait_support import RUN_S


def installed_samples(tmp_path, module=True):
    """The Python samples where an install puts them, and the install's
    module folder: with the build's module in it, or empty."""
    prefix = tmp_path / "prefix"
    samples = prefix / "share" / "nystream" / "samples" / "python"
    shutil.copytree(SAMPLES, samples, ignore=shutil.ignore_patterns("__pycache__"))
    modules = prefix / "lib" / "python3" / "dist-packages"
    modules.mkdir(parents=True)
    if module:
        for built in (BUILD_DIR / "lib").glob("_nystream_pybind11*.so"):
            (modules / built.name).symlink_to(built)
    return samples, modules


def without_module_path():
    env = python_env()
    del env["PYTHONPATH"], env["NYS_BUILD_DIR"]
    return env


@pytest.mark.parametrize("script", ["sample.py", "stream_sample.py", "media_sample.py", "pipeline_sample.py"])
def test_an_installed_python_sample_names_the_module_folder(script, tmp_path):
    samples, modules = installed_samples(tmp_path)
    run = subprocess.run([sys.executable, str(samples / script)], capture_output=True, text=True, timeout=RUN_S,
                         env=without_module_path())
    assert (run.returncode, run.stderr) == (
        1, f"{script[:-3]}: no module _nystream_pybind11: set PYTHONPATH to the kit's module folder, {modules}\n")


@pytest.mark.parametrize("option", ["-E", "-I"])
def test_an_installed_python_sample_run_without_pythonpath_says_to_set_it_and_leave_out_the_option(option, tmp_path):
    samples, modules = installed_samples(tmp_path)
    run = subprocess.run([sys.executable, option, str(samples / "stream_sample.py")], capture_output=True, text=True,
                         timeout=RUN_S, env=without_module_path())
    assert (run.returncode, run.stderr) == (
        1, f"stream_sample: no module _nystream_pybind11: set PYTHONPATH to the kit's module folder, {modules}, "
           f"and run the sample without {option}, which leaves it out\n")


def test_an_installed_python_sample_without_the_module_says_where_it_goes(tmp_path):
    samples, _ = installed_samples(tmp_path, module=False)
    run = subprocess.run([sys.executable, str(samples / "pipeline_sample.py")], capture_output=True, text=True,
                         timeout=RUN_S, env=without_module_path())
    assert (run.returncode, run.stderr) == (
        1, "pipeline_sample: no module _nystream_pybind11: set PYTHONPATH to the kit's module folder, "
           "<prefix>/lib/python3/dist-packages of an install, build/lib of a built source tree\n")


def test_the_installed_sample_py_says_what_gives_its_elf_file(tmp_path):
    samples, _ = installed_samples(tmp_path)
    env = python_env()
    del env["NYS_BUILD_DIR"]
    run = subprocess.run([sys.executable, str(samples / "sample.py")], capture_output=True, text=True, timeout=RUN_S,
                         env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    assert ("customized operators: skipped, no build folder of the kit; to load the ELF file its tests write, "
            "set NYS_BUILD_DIR to a build folder with the tests\n") in run.stdout
    assert "build" + os.sep + "tests" not in run.stdout
