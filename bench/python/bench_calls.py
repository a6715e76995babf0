"""Benchmarks of the Python module, run by hand against a build:

    /usr/bin/python3 bench/python/bench_calls.py [--quick] [--build build]

- per-call cost of nybase.getDataTypeSize against a no-op twin with the same
  argument types (_nybench, built with the same flags); goal <= 1.5x;
- per-call cost of nyop.setNyopOPAttr (int overload, a UINT_32 attribute)
  against a no-op twin with the same signature; goal <= 1.5x;
- per-call cost of nyop.getNyopOPAttrUint32 (the same attribute) and of
  nybase.getDevice, each against its no-op twin; goal <= 1.5x each;
- genFileMd5sum of a 256 MiB file against md5sum, warm cache; goal >= 0.9x
  of md5sum's throughput.

--quick runs small sizes once (CI checks that the script runs). Figures are
printed; missed goals are reported, not failed.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
import timeit
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def per_call(fns, arg, number, repeat, spread=False):
    """Best time per call of each function (with `arg`, or `*arg` when
    spread); rounds alternate between them so that a busy machine slows both
    alike."""
    timers = [timeit.Timer("f(*a)" if spread else "f(a)", globals={"f": fn, "a": arg}) for fn in fns]
    best = [float("inf")] * len(fns)
    for _ in range(repeat):
        for i, t in enumerate(timers):
            best[i] = min(best[i], t.timeit(number) / number)
    return best


def best_time(run, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = run()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="small sizes, one round")
    ap.add_argument("--build", default=os.environ.get("NYS_BUILD_DIR", str(ROOT / "build")))
    args = ap.parse_args()
    build = Path(args.build)
    sys.path[:0] = [str(build / "lib"), str(build / "bench" / "python"), str(build / "tests" / "python")]

    import _nystream_pybind11 as m
    import _nybench
    try:
        import _nysim  # both sides then skip the call journal
        _nysim.setJournalEnabled(False)
    except ImportError:
        # Without it nothing switched the journal on (NYSIM_RECORD=1 does).
        if os.environ.get("NYSIM_RECORD") == "1":
            print("note: _nysim not built; the base runtime keeps its call journal")

    nb = m.nybase
    dtype = nb.dType.nybaseDT_FLOAT16
    number, repeat = (20000, 3) if args.quick else (500000, 7)
    real, twin = per_call([nb.getDataTypeSize, _nybench.getDataTypeSize], dtype, number, repeat)
    ratio = real / twin
    print(f"nybase.getDataTypeSize   {real * 1e9:8.1f} ns/call")
    print(f"no-op twin               {twin * 1e9:8.1f} ns/call")
    print(f"ratio                    {ratio:8.2f}  (goal <= 1.5: {'met' if ratio <= 1.5 else 'missed'})")

    nyop = m.nyop
    op = nyop.createOp(nyop.opType(1))  # the graph input op: UINT_32 "input_count"
    attr = (op, "input_count", nyop.dataType.nyopDT_UINT_32, nyop.paramType.nyopPARAM_ELEMENT, 4)
    real, twin = per_call([nyop.setNyopOPAttr, _nybench.setNyopOPAttr], attr, number, repeat, spread=True)
    ratio = real / twin
    print(f"nyop.setNyopOPAttr       {real * 1e9:8.1f} ns/call")
    print(f"no-op twin               {twin * 1e9:8.1f} ns/call")
    print(f"ratio                    {ratio:8.2f}  (goal <= 1.5: {'met' if ratio <= 1.5 else 'missed'})")

    attr = (op, "input_count", nyop.dataType.nyopDT_UINT_32)
    real, twin = per_call([nyop.getNyopOPAttrUint32, _nybench.getNyopOPAttrUint32], attr, number, repeat,
                          spread=True)
    nyop.destroyOp(op)
    ratio = real / twin
    print(f"nyop.getNyopOPAttrUint32 {real * 1e9:8.1f} ns/call")
    print(f"no-op twin               {twin * 1e9:8.1f} ns/call")
    print(f"ratio                    {ratio:8.2f}  (goal <= 1.5: {'met' if ratio <= 1.5 else 'missed'})")

    real, twin = per_call([nb.getDevice, _nybench.getDevice], (), number, repeat, spread=True)
    ratio = real / twin
    print(f"nybase.getDevice         {real * 1e9:8.1f} ns/call")
    print(f"no-op twin               {twin * 1e9:8.1f} ns/call")
    print(f"ratio                    {ratio:8.2f}  (goal <= 1.5: {'met' if ratio <= 1.5 else 'missed'})")

    size = (16 if args.quick else 256) << 20
    rounds = 1 if args.quick else 3
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "md5.bin")
        with open(path, "wb") as f:
            chunk = os.urandom(1 << 20)
            for _ in range(size >> 20):
                f.write(chunk)
        subprocess.run(["md5sum", path], check=True, capture_output=True)  # warm the cache
        ours_t, ours = best_time(lambda: m.nyop.genFileMd5sum(path), rounds)
        theirs_t, out = best_time(lambda: subprocess.run(["md5sum", path], check=True, capture_output=True,
                                                         text=True).stdout.split()[0], rounds)
    if ours != out:
        print(f"digest mismatch: {ours} != {out}")
        return 1
    mib = size / (1 << 20)
    speed = theirs_t / ours_t
    print(f"genFileMd5sum {mib:4.0f} MiB   {mib / ours_t:8.1f} MiB/s")
    print(f"md5sum                   {mib / theirs_t:8.1f} MiB/s")
    print(f"ratio                    {speed:8.2f}  (goal >= 0.9: {'met' if speed >= 0.9 else 'missed'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
