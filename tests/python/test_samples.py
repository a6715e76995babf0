"""The pipeline samples as a user runs them: nys_pipeline (samples/
nys_pipeline.cpp, built into this build's tests/python) and
pipeline_sample.py, each given a table of inputs. A file with no H.264
picture, an empty file, a folder, a picture size that changes midway and a
model folder that is not there each end the sample with status 1 and a line
saying what went wrong, and the video a sample makes for itself is removed
on every way out. The Python samples copied as an install lays them out say,
without PYTHONPATH, where the install's module folder is."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import BUILD_DIR, ROOT, python_env
from nymedia_support import fixture, media  # noqa: F401 (the fixture)

SAMPLES = ROOT / "samples" / "python"
sys.path.insert(0, str(SAMPLES))
from sample_video import make_h264  # noqa: E402 (after the samples' folder is on the path)

MODEL = str(ROOT / "samples" / "model")
NYS_PIPELINE = BUILD_DIR / "tests" / "python" / "nys_pipeline"
ANNEX_B = "the sample reads an H.264 Annex-B elementary stream"


def video(folder, name, *parts):
    """An H.264 file of the parts (width, height, pictures), each encoded on
    the media library's encoder, one after the other."""
    path = folder / name
    with open(path, "wb") as out:
        for n, (width, height, pictures) in enumerate(parts):
            out.write(Path(make_h264(str(folder / f"part{n}.264"), width, height, pictures)).read_bytes())
    return str(path)


def text_file(folder):
    path = folder / "notes.264"
    path.write_text("not a video\n")
    return str(path)


def empty_file(folder):
    path = folder / "empty.264"
    path.write_bytes(b"")
    return str(path)


def a_folder(folder):
    path = folder / "videos"
    path.mkdir()
    return str(path)


# Each case: its id, its arguments (made in a fresh folder; None: the video
# is the first), the exit status, and the start of the line the run ends
# with (on stdout for status 0, else on stderr), where {name} is the
# sample's name, {video} the first argument and {model} the model folder
# used: the one given, or the default beside the sample, which is not there.
CASES = [
    ("ten pictures", lambda d: [video(d, "ten.264", (176, 144, 10)), MODEL], 0,
     "{name}: 10 frames, 10 reports matched, 2 filler inputs, "),
    ("empty file", lambda d: [empty_file(d), MODEL], 1,
     "{name}: no H.264 picture decoded from {video} (empty file); " + ANNEX_B),
    ("text file", lambda d: [text_file(d), MODEL], 1, "{name}: no H.264 picture decoded from {video}; " + ANNEX_B),
    ("HEVC file", lambda d: [str(fixture("hevc_176x144.265")), MODEL], 1,
     "{name}: no H.264 picture decoded from {video}; " + ANNEX_B),
    ("folder", lambda d: [a_folder(d), MODEL], 1, "{name}: no file {video}"),
    ("size grows", lambda d: [video(d, "grows.264", (176, 144, 10), (352, 288, 10)), MODEL], 1,
     "{name}: frame 11 is 352x288 (pitch 352), the first was 176x144 (pitch 176): "
     "the fused op was set for the first frame"),
    ("size shrinks", lambda d: [video(d, "shrinks.264", (352, 288, 10), (176, 144, 10)), MODEL], 1,
     "{name}: frame 11 is 176x144 (pitch 176), the first was 352x288 (pitch 352): "
     "the fused op was set for the first frame"),
    ("model folder not there", lambda d: [video(d, "ten.264", (176, 144, 10)), str(d / "nowhere")], 1,
     "{name}: loading the model in {model} failed: "),
    ("no video, no model beside the sample", lambda d: [], 1, "{name}: loading the model in {model} failed: "),
]


def nys_pipeline(tmp_path):
    """The C++ sample: its command, its name and its default model folder.
    Its leaks are checked in a sanitizer build."""
    env = python_env()
    env.pop("LD_PRELOAD", None)  # the interpreter's; the program links its sanitizers itself
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] = "detect_leaks=1:halt_on_error=1"
    return [str(NYS_PIPELINE)], "nys_pipeline", str(NYS_PIPELINE.parent / "model"), env


def pipeline_sample(tmp_path):
    """The Python sample, copied without the sample model beside it."""
    copy = tmp_path / "python"
    shutil.copytree(SAMPLES, copy, ignore=shutil.ignore_patterns("__pycache__"))
    command = [sys.executable, str(copy / "pipeline_sample.py")]
    return command, "pipeline_sample", os.path.join(str(copy), "..", "model"), python_env()


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("sample", [nys_pipeline, pipeline_sample])
def test_a_pipeline_sample_says_what_went_wrong(sample, case, tmp_path, media):  # noqa: F811 (the fixture)
    _, arguments, status, line = case
    command, name, default_model, env = sample(tmp_path)
    files = tmp_path / "files"
    files.mkdir()
    args = arguments(files)
    # A folder of temporary files of its own: empty again once the sample ended.
    env["TMPDIR"] = str(tmp_path / "tmp")
    os.mkdir(env["TMPDIR"])
    run = subprocess.run(command + args, capture_output=True, text=True, timeout=200, env=env)
    output = run.stdout if status == 0 else run.stderr
    last = output.rstrip("\n").rsplit("\n", 1)[-1]
    expected = line.format(name=name, video=args[0] if args else "", model=args[1] if len(args) > 1 else default_model)
    assert (run.returncode, last[:len(expected)]) == (status, expected), run.stdout + run.stderr
    assert os.listdir(env["TMPDIR"]) == []
    if status != 0:
        assert "Traceback" not in run.stderr and "failed: 401002" not in run.stderr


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
    run = subprocess.run([sys.executable, str(samples / script)], capture_output=True, text=True, timeout=60,
                         env=without_module_path())
    assert (run.returncode, run.stderr) == (
        1, f"{script[:-3]}: no module _nystream_pybind11: set PYTHONPATH to the kit's module folder, {modules}\n")


def test_an_installed_python_sample_without_the_module_says_where_it_goes(tmp_path):
    samples, _ = installed_samples(tmp_path, module=False)
    run = subprocess.run([sys.executable, str(samples / "pipeline_sample.py")], capture_output=True, text=True,
                         timeout=60, env=without_module_path())
    assert (run.returncode, run.stderr) == (
        1, "pipeline_sample: no module _nystream_pybind11: set PYTHONPATH to the kit's module folder, "
           "<prefix>/lib/python3/dist-packages of an install, build/lib of a built source tree\n")


def test_the_installed_sample_py_says_what_gives_its_elf_file(tmp_path):
    samples, _ = installed_samples(tmp_path)
    env = python_env()
    del env["NYS_BUILD_DIR"]
    run = subprocess.run([sys.executable, str(samples / "sample.py")], capture_output=True, text=True, timeout=120,
                         env=env)
    assert run.returncode == 0, run.stdout + run.stderr
    assert ("customized operators: skipped, no build folder of the kit; to load the ELF file its tests write, "
            "set NYS_BUILD_DIR to a build folder with the tests\n") in run.stdout
    assert "build" + os.sep + "tests" not in run.stdout
