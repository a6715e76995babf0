"""The pipeline samples as a user runs them: nys_pipeline (samples/
nys_pipeline.cpp, built into this build's tests/python) and
pipeline_sample.py, each given a table of inputs. A file with no H.264
picture, an empty file, a folder, a file it may not read, a picture size
that changes midway and a model folder that is not there each end the sample
with status 1 and a line saying what went wrong, and the video a sample
makes for itself is removed on every way out: SIGINT and SIGTERM too, which
end the sample by that signal once it released what it made, and output
that goes nowhere (a pipe whose reader went away: by SIGPIPE; a full disk:
status 1 and a line). Ctrl-C while the Python sample imports its modules
ends it with no traceback; imported, it leaves the signal handlers alone.
Without TMPDIR the samples make their video in the folder of TMP, TEMP or
TEMPDIR, each in its own order; a folder that is not there is named by the
C++ sample, the Python sample takes the next folder of Python's tempfile.
The Python samples copied as an install lays them out say, without
PYTHONPATH, where the install's module folder is."""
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


# TMPDIR, or TMP with TMPDIR unset, naming a folder that is not there: the
# C++ sample names it and the variable in a line of its own (it takes the
# first of TMPDIR, TMP, TEMP and TEMPDIR set, as C++'s temp_directory_path
# does); the Python sample takes the next folder Python's tempfile tries,
# TEMP (here the test's folder of temporary files).
NOT_THERE = [
    (nys_pipeline, "TMPDIR", 1, "{name}: cannot make a file in {folder} (TMPDIR): No such file or directory"),
    (nys_pipeline, "TMP", 1, "{name}: cannot make a file in {folder} (TMP): No such file or directory"),
    (pipeline_sample, "TMPDIR", 0, "{name}: 90 frames, 90 reports matched, 2 filler inputs, "),
    (pipeline_sample, "TMP", 0, "{name}: 90 frames, 90 reports matched, 2 filler inputs, "),
]


@pytest.mark.parametrize("sample, variable, status, line", NOT_THERE,
                         ids=[f"{s.__name__}-{v}" for s, v, _, _ in NOT_THERE])
def test_a_folder_of_temporary_files_that_is_not_there(sample, variable, status, line, tmp_path,
                                                      media):  # noqa: F811 (the fixture)
    command, fields, env = prepared(sample, tmp_path, lambda d: [], with_model=True)
    env["TEMP"] = env.pop("TMPDIR")
    env.pop("TMP", None)
    env[variable] = str(tmp_path / "nowhere")
    run = subprocess.run(command, capture_output=True, text=True, timeout=200, env=env)
    expected = line.format(folder=env[variable], **fields)
    assert (run.returncode, last_line(run, status)[:len(expected)]) == (status, expected), run.stdout + run.stderr
    assert os.listdir(env["TEMP"]) == [] and not os.path.exists(env[variable])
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


def ended(process, stderr, output=None):
    """Waits for the sample to end (kills it if it does not) and returns
    what it wrote to the file `stderr`, which it closes; the rest of its
    stdout goes to the list `output` where one is given."""
    try:
        process.wait(timeout=60)
    finally:
        process.kill()
        if process.stdout is not None:
            if output is not None:
                os.set_blocking(process.stdout.fileno(), True)
                output.append(process.stdout.read().decode())
            process.stdout.close()
        process.wait()
        stderr.seek(0)
        errors = stderr.read()
        stderr.close()
    return errors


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
    finally:
        errors = ended(process, stderr, output)
    assert process.returncode == -signum, "".join(output) + errors
    assert os.listdir(env["TMPDIR"]) == []
    assert "Traceback" not in errors, errors


def ten_pictures(folder):
    return [video(folder, "ten.264", (176, 144, 10)), MODEL]


# stdout going nowhere. Each case: its id, its arguments, its stdout ("head
# -1": a pipe whose reader reads the first line, then goes away; "closed": a
# pipe whose reader went away before the sample started; else a file), and
# SIGPIPE ignored as the sample starts or not; then how each sample ends:
# its status (-13: by SIGPIPE, 141 in a shell) and its stderr. Python's
# interpreter ignores SIGPIPE itself, whatever it was given.
BY_SIGPIPE = (-signal.SIGPIPE, "")
BROKEN_PIPE = (1, "{name}: writing to stdout failed: Broken pipe\n")
NO_SPACE = (1, "{name}: writing to stdout failed: No space left on device\n")
OUTPUT_CASES = [
    ("head -1", lambda d: [], "head -1", False, {"nys_pipeline": BY_SIGPIPE, "pipeline_sample": BY_SIGPIPE}),
    ("reader gone before the first line", lambda d: [], "closed", False,
     {"nys_pipeline": BY_SIGPIPE, "pipeline_sample": BY_SIGPIPE}),
    ("reader gone before the last line", ten_pictures, "closed", False,
     {"nys_pipeline": BY_SIGPIPE, "pipeline_sample": BY_SIGPIPE}),
    ("reader gone, SIGPIPE ignored", lambda d: [], "closed", True,
     {"nys_pipeline": BROKEN_PIPE, "pipeline_sample": BY_SIGPIPE}),
    ("disk full", lambda d: [], "/dev/full", False, {"nys_pipeline": NO_SPACE, "pipeline_sample": NO_SPACE}),
]


# The sample stops at the line it cannot write and releases what it made
# (its video too) before it ends; a sanitizer build checks the C++ sample's
# leaks where it ends by a status.
@pytest.mark.parametrize("case", OUTPUT_CASES, ids=[c[0] for c in OUTPUT_CASES])
@pytest.mark.parametrize("sample", [nys_pipeline, pipeline_sample])
def test_a_pipeline_sample_whose_output_goes_nowhere_releases_what_it_made(sample, case, tmp_path,
                                                                          media):  # noqa: F811 (the fixture)
    _, arguments, stdout, sigpipe_ignored, ends = case
    if stdout.startswith("/") and not os.path.exists(stdout):
        pytest.skip(f"no {stdout} here")
    command, fields, env = prepared(sample, tmp_path, arguments, with_model=True)
    status, message = ends[sample.__name__]

    def start():
        default_signals()
        if sigpipe_ignored:
            signal.signal(signal.SIGPIPE, signal.SIG_IGN)

    stderr = open(tmp_path / "stderr", "w+")
    if stdout == "head -1":
        process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, env=env, preexec_fn=start)
        output = []
        try:
            frozen_when(process, lambda: "\n" in "".join(output), output)
            process.stdout.close()
            assert " filler inputs, " not in "".join(output), "the sample wrote its last line before it was frozen"
            os.kill(process.pid, signal.SIGCONT)
        finally:
            errors = ended(process, stderr)
    else:
        if stdout == "closed":
            read, out = os.pipe()
            os.close(read)
        else:
            out = os.open(stdout, os.O_WRONLY)
        process = subprocess.Popen(command, stdout=out, stderr=stderr, env=env, preexec_fn=start)
        os.close(out)
        errors = ended(process, stderr)
    assert (process.returncode, errors) == (status, message.format(**fields))
    assert os.listdir(env["TMPDIR"]) == []


# Ctrl-C while pipeline_sample.py imports its modules: a finder put before
# the interpreter's own sends the process SIGINT when the sample's import
# statement asks for `module`. The sample ends by the signal, with nothing
# on stderr.
CTRL_C_AT_IMPORT = """
import os, pkgutil, runpy, signal, sys

class CtrlC:
    def find_spec(self, name, path=None, target=None):
        if name == {module!r}:
            os.kill(os.getpid(), signal.SIGINT)

assert {module!r} not in sys.modules
sys.meta_path.insert(0, CtrlC())
sys.argv, sys.path[0] = [{sample!r}], os.path.dirname({sample!r})
runpy.run_path({sample!r}, run_name="__main__")
"""


@pytest.mark.parametrize("module", ["tempfile", "numpy"])
def test_ctrl_c_while_the_python_sample_imports_its_modules(module, tmp_path):
    command, _, _, env = pipeline_sample(tmp_path)
    code = CTRL_C_AT_IMPORT.format(module=module, sample=command[1])
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env,
                         preexec_fn=default_signals)
    assert (run.returncode, run.stderr) == (-signal.SIGINT, "")


def test_importing_the_python_sample_leaves_the_signal_handlers_as_they_were(tmp_path):
    command, _, _, env = pipeline_sample(tmp_path)
    code = f"""
import signal, sys
sys.path.insert(0, {os.path.dirname(command[1])!r})
handlers = lambda: [signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM, signal.SIGPIPE)]
print(handlers())
import pipeline_sample
print(handlers())
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=env,
                         preexec_fn=default_signals)
    assert run.returncode == 0, run.stderr
    before, after = run.stdout.splitlines()
    assert after == before


def with_temp_folders(env, tmp_path, variables):
    """`env` without TMPDIR, TMP, TEMP and TEMPDIR but for `variables`
    ("NAME": a new folder of its own; "NAME=": empty)."""
    for name in ("TMPDIR", "TMP", "TEMP", "TEMPDIR"):
        env.pop(name, None)
    for name in variables.split():
        if name.endswith("="):
            env[name[:-1]] = ""
        else:
            env[name] = str(tmp_path / f"folder of {name}")
            os.mkdir(env[name])


# TMPDIR unset (or empty): the C++ sample takes TMP, TEMP, then TEMPDIR, in
# the order of C++'s temp_directory_path; the Python sample TEMP, then TMP,
# in the order of Python's tempfile. Each case: the sample, the variables
# set, and the one whose folder the video appears in; every folder is empty
# again once the sample ended.
TEMP_FOLDERS = [
    (nys_pipeline, "TMP", "TMP"),
    (nys_pipeline, "TEMP", "TEMP"),
    (nys_pipeline, "TEMPDIR", "TEMPDIR"),
    (nys_pipeline, "TEMP TMP", "TMP"),
    (nys_pipeline, "TEMPDIR TEMP", "TEMP"),
    (nys_pipeline, "TMPDIR= TMP", "TMP"),
    (pipeline_sample, "TMP", "TMP"),
    (pipeline_sample, "TEMP TMP", "TEMP"),
    (pipeline_sample, "TMPDIR= TMP", "TMP"),
]


@pytest.mark.parametrize("sample, variables, taken", TEMP_FOLDERS,
                         ids=[f"{s.__name__}-{v}" for s, v, _ in TEMP_FOLDERS])
def test_without_tmpdir_the_video_goes_to_the_next_folder_of_temporary_files(sample, variables, taken, tmp_path,
                                                                            media):  # noqa: F811 (the fixture)
    command, _, env = prepared(sample, tmp_path, lambda d: [], with_model=True)
    with_temp_folders(env, tmp_path, variables)
    stderr = open(tmp_path / "stderr", "w+")
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=stderr, env=env)
    output = []
    try:
        frozen_when(process, lambda: video_there(env[taken]), output)
        os.kill(process.pid, signal.SIGCONT)
    finally:
        errors = ended(process, stderr)
    assert process.returncode == 0, errors
    folders = [env[name] for name in variables.split() if not name.endswith("=")]
    assert [os.listdir(folder) for folder in folders] == [[] for _ in folders]


def test_the_video_of_a_sample_checks_that_its_encoder_channel_is_destroyed(tmp_path,
                                                                          media):  # noqa: F811 (the fixture)
    media.fail("nymediaDestroyEncoderChannel", 402004)
    with pytest.raises(AssertionError):
        make_h264(str(tmp_path / "short.264"), pictures=2)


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
