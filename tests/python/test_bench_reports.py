"""bench/python/bench_reports.py on trees that lack one of its modules: one
line naming the module and the command that adds the tests' module _nysim,
status 1, no traceback; on a tree that has all three it runs (only where the
build has the benchmarks' module, which the sanitizer build leaves out)."""
import os
import subprocess
import sys

import pytest

from conftest import BUILD_DIR, ROOT
from wait_support import RUN_S

SCRIPT = ROOT / "bench" / "python" / "bench_reports.py"
FOLDERS = {"module": "lib", "test control": "tests/python", "benchmarks": "bench/python"}

# (row, folders of the build the tree has, module named: None when it runs)
CASES = [
    ("no tree", [], "_nystream_pybind11"),
    ("build.sh's tree", ["module", "benchmarks"], "_nysim"),
    ("sanitizer tree", ["module", "test control"], "_nybench"),
    ("whole tree", ["module", "test control", "benchmarks"], None),
]


@pytest.mark.parametrize("folders,missing", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_bench_reports_tree(tmp_path, folders, missing):
    tree = tmp_path / "tree"
    tree.mkdir()
    for folder in folders:
        link = tree / FOLDERS[folder]
        link.parent.mkdir(parents=True, exist_ok=True)
        link.symlink_to(BUILD_DIR / FOLDERS[folder])
    if missing is None and not list((BUILD_DIR / "bench" / "python").glob("_nybench*.so")):
        pytest.skip("this build has no benchmarks' module _nybench")
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)  # the modules come from the tree alone
    env.pop("NYS_BUILD_DIR", None)
    r = subprocess.run([sys.executable, str(SCRIPT), "--quick", "--build", str(tree)], capture_output=True,
                       text=True, timeout=RUN_S, env=env, cwd=ROOT)
    if missing is None:
        assert r.returncode == 0, r.stderr
        assert "report -> Python callable" in r.stdout and "ratio" in r.stdout, r.stdout
        return
    assert (r.returncode, r.stdout) == (1, ""), (r.returncode, r.stdout, r.stderr)
    lines = r.stderr.splitlines()
    assert len(lines) == 1, r.stderr
    assert lines[0].startswith(f"bench_reports.py: {tree} has no {missing}"), lines[0]
    target = tree if missing == "_nysim" else "build"
    assert lines[0].endswith(f"cmake -S . -B {target} -DNYS_BUILD_TESTS=ON && cmake --build {target} --target _nysim"), \
        lines[0]
