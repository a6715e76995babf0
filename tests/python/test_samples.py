"""The pipeline samples as a user runs them: nys_pipeline (samples/
nys_pipeline.cpp, built into this build's tests/python) and
pipeline_sample.py, each given a table of inputs. A file with no H.264
picture, an empty file, a folder, a file it may not read, a picture size
that changes midway and a model folder that is not there each end the sample
with status 1 and a line saying what went wrong, and the video a sample
makes for itself is removed on every way out: SIGINT and SIGTERM too, which
end the sample by that signal once it released what it made. A TMPDIR that
is not there is named by the C++ sample; the Python sample takes the next
folder of Python's tempfile. The Python samples copied as an install lays
them out say, without PYTHONPATH, where the install's module folder is."""
import glob
import os
import shutil
import signal
import subprocess
import sys
import time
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


# Root reads a file whatever its mode says: as root, the samples run without
# the two capabilities that allow that (setpriv of util-linux), so that a
# file without read permission is one they may not read here too.
AS_THE_MODE_SAYS = (["setpriv", "--bounding-set=-dac_override,-dac_read_search"]
                    if os.geteuid() == 0 and shutil.which("setpriv") else [])


def unreadable_file(folder):
    if os.geteuid() == 0 and not AS_THE_MODE_SAYS:
        pytest.skip("root reads any file, and setpriv (util-linux) is not there to run the sample without that")
    path = folder / "locked.264"
    path.write_text("not a video\n")
    path.chmod(0)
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
    ("file it may not read", lambda d: [unreadable_file(d), MODEL], 1, "{name}: cannot read {video}"),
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


def nys_pipeline(tmp_path, with_model=False):
    """The C++ sample: its command, its name and its default model folder,
    the sample model when `with_model` (a copy of the program beside a copy
    of the model), else a folder that is not there. Its leaks are checked in
    a sanitizer build."""
    env = python_env()
    env.pop("LD_PRELOAD", None)  # the interpreter's; the program links its sanitizers itself
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] = "detect_leaks=1:halt_on_error=1"
    program = NYS_PIPELINE
    if with_model:
        (tmp_path / "bin").mkdir()
        program = Path(shutil.copy2(NYS_PIPELINE, tmp_path / "bin"))
        shutil.copytree(MODEL, program.parent / "model")
        env["LD_LIBRARY_PATH"] = str(BUILD_DIR / "lib")  # the build's, which its run path finds from the build only
    return [str(program)], "nys_pipeline", str(program.parent / "model"), env


def pipeline_sample(tmp_path, with_model=False):
    """The Python sample, copied with a copy of the sample model beside it
    when `with_model`, else without."""
    copy = tmp_path / "python"
    shutil.copytree(SAMPLES, copy, ignore=shutil.ignore_patterns("__pycache__"))
    if with_model:
        shutil.copytree(MODEL, tmp_path / "model")
    command = [sys.executable, str(copy / "pipeline_sample.py")]
    return command, "pipeline_sample", os.path.join(str(copy), "..", "model"), python_env()


def prepared(sample, tmp_path, arguments, with_model=False):
    """The sample's command line with the arguments made by `arguments` in a
    fresh folder, the fields of its expected line ({name}, {video}, {model})
    and its environment, with a folder of temporary files of its own
    (TMPDIR), which is empty again once the sample ended."""
    command, name, default_model, env = sample(tmp_path, with_model)
    files = tmp_path / "files"
    files.mkdir()
    args = arguments(files)
    env["TMPDIR"] = str(tmp_path / "tmp")
    os.mkdir(env["TMPDIR"])
    fields = {"name": name, "video": args[0] if args else "", "model": args[1] if len(args) > 1 else default_model}
    return command + args, fields, env


def last_line(run, status):
    """The line the run ended with: on stdout for status 0, else on stderr."""
    return (run.stdout if status == 0 else run.stderr).rstrip("\n").rsplit("\n", 1)[-1]


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("sample", [nys_pipeline, pipeline_sample])
def test_a_pipeline_sample_says_what_went_wrong(sample, case, tmp_path, media):  # noqa: F811 (the fixture)
    _, arguments, status, line = case
    command, fields, env = prepared(sample, tmp_path, arguments)
    run = subprocess.run(AS_THE_MODE_SAYS + command, capture_output=True, text=True, timeout=200, env=env)
    expected = line.format(**fields)
    assert (run.returncode, last_line(run, status)[:len(expected)]) == (status, expected), run.stdout + run.stderr
    assert os.listdir(env["TMPDIR"]) == []
    if status != 0:
        assert "Traceback" not in run.stderr and "failed: 401002" not in run.stderr


# TMPDIR naming a folder that is not there: the C++ sample says so in a line
# of its own; the Python sample takes the next folder Python's tempfile
# tries, TEMP (here the test's folder of temporary files).
@pytest.mark.parametrize("sample, status, line", [
    (nys_pipeline, 1, "{name}: cannot make a file in {tmpdir} (TMPDIR, else /tmp): No such file or directory"),
    (pipeline_sample, 0, "{name}: 90 frames, 90 reports matched, 2 filler inputs, "),
], ids=["nys_pipeline", "pipeline_sample"])
def test_a_tmpdir_that_is_not_there(sample, status, line, tmp_path, media):  # noqa: F811 (the fixture)
    command, fields, env = prepared(sample, tmp_path, lambda d: [], with_model=True)
    env["TEMP"], env["TMPDIR"] = env["TMPDIR"], str(tmp_path / "nowhere")
    run = subprocess.run(command, capture_output=True, text=True, timeout=200, env=env)
    expected = line.format(tmpdir=env["TMPDIR"], **fields)
    assert (run.returncode, last_line(run, status)[:len(expected)]) == (status, expected), run.stdout + run.stderr
    assert os.listdir(env["TEMP"]) == [] and not os.path.exists(env["TMPDIR"])
    assert "Traceback" not in run.stderr


def frozen_when(process, reached, output):
    """Freezes `process` (SIGSTOP) at the first look at which `reached()`
    holds while it is frozen, and returns with it frozen; between looks it
    runs on. What it wrote to stdout is read into the list `output` at each
    look. Fails if it ends before."""
    os.set_blocking(process.stdout.fileno(), False)
    while True:
        os.kill(process.pid, signal.SIGSTOP)
        with open(f"/proc/{process.pid}/stat") as stat:  # its state, after the name in parentheses
            state = stat.read().rsplit(")", 1)[1].split()[0]
        if state == "Z":
            pytest.fail(f"the sample ended before the phase: {process.wait()}, {''.join(output)}")
        if state != "T":
            continue  # not stopped yet
        try:
            output.append(os.read(process.stdout.fileno(), 1 << 16).decode())
        except BlockingIOError:
            pass  # nothing new
        if reached():
            return
        os.kill(process.pid, signal.SIGCONT)
        time.sleep(0.002)


def video_there(tmpdir):
    """The video the sample makes is in TMPDIR (being made, or made)."""
    return bool(glob.glob(os.path.join(tmpdir, "**", "*.264"), recursive=True))


def video_made(tmpdir, output):
    """The video is there, and no frame was counted yet."""
    return video_there(tmpdir) and "frames decoded" not in "".join(output)


def frames_decoded(tmpdir, output):
    """Frames were counted on stdout, and the video is still there."""
    return "frames decoded" in "".join(output) and video_there(tmpdir)


def default_signals():
    """In the sample's process before it runs: SIGINT and SIGTERM as a
    shell's foreground job has them (not ignored, as in a background job)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


# A signal while the sample runs with no arguments, frozen in one of two
# phases: the sample ends by that signal (status -signal from Popen, 130 or
# 143 in a shell) with no traceback, and its video is gone from TMPDIR.
@pytest.mark.parametrize("phase", [video_made, frames_decoded])
@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("sample", [nys_pipeline, pipeline_sample])
def test_a_signal_ends_a_pipeline_sample_after_it_released_what_it_made(sample, signum, phase, tmp_path,
                                                                       media):  # noqa: F811 (the fixture)
    command, _, env = prepared(sample, tmp_path, lambda d: [], with_model=True)
    stderr = open(tmp_path / "stderr", "w+")  # a file: a full pipe would stop the sample
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, env=env, preexec_fn=default_signals)
    output = []
    try:
        frozen_when(process, lambda: phase(env["TMPDIR"], output), output)
        os.kill(process.pid, signum)
        os.kill(process.pid, signal.SIGCONT)
        process.wait(timeout=60)
    finally:
        process.kill()
        os.set_blocking(process.stdout.fileno(), True)
        output.append(process.communicate()[0].decode())
        stderr.seek(0)
        errors = stderr.read()
        stderr.close()
    assert process.returncode == -signum, "".join(output) + errors
    assert os.listdir(env["TMPDIR"]) == []
    assert "Traceback" not in errors, errors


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
