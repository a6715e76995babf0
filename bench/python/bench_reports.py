"""Report latency of the runtime binding, run by hand against a build:

    /usr/bin/python3 bench/python/bench_reports.py [--quick] [--build build] [--reports N]

Median time from the card's report to the Python callable, beside the same
for a C report callback (_nybench.subscribeStampReport), over 1000 reports
each (--quick: 50); goal: the Python figure within 2x the C one. Two
identical streams (input op -> fused op -> run-model op of the sample model
at batch size 1, so every input is one batch and one report of the
run-model op), one subscribed with a Python callable and one with the C
callback, take inputs in turn. The run-model op's kernel is replaced by one
that only stamps the monotonic clock as it ends; each callback stamps the
same clock first. The difference covers the card's report, the runtime's
delivery and, for Python, the binding's trampoline (taking the interpreter
lock, making the arguments). Each input is run and synchronised alone, so
the submitting loop never holds the interpreter lock while a report waits
for it. The figures are printed; they gate nothing.

It runs on ./build.sh's tree (the module and _nybench) with the tests'
module _nysim added, which ./build.sh leaves out:

    cmake -S . -B build -DNYS_BUILD_TESTS=ON && cmake --build build --target _nysim

A tree without one of the three modules ends it with status 1 and a line
naming the module and that command.
"""
import argparse
import importlib
import os
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RUN_MODEL_KERNEL = 20000
WIDTH, HEIGHT = 32, 24  # the tensor (4 bytes per pixel) fills the model's 3072-byte input


def shown(path):
    """`path` as a command line names it: relative to the working folder
    when below it."""
    relative = os.path.relpath(path)
    return path if relative.startswith("..") else relative


def import_modules(build):
    """_nystream_pybind11, _nysim and _nybench from the tree `build`; the
    first one missing ends the script with a line saying what it needs."""
    sys.path[:0] = [str(build / "lib"), str(build / "tests" / "python"), str(build / "bench" / "python")]
    modules = []
    for name in ("_nystream_pybind11", "_nysim", "_nybench"):
        try:
            modules.append(importlib.import_module(name))
        except ModuleNotFoundError as error:
            if error.name != name:
                raise
            source, tree = shown(ROOT), shown(build.resolve())
            add = f"cmake -S {source} -B {{0}} -DNYS_BUILD_TESTS=ON && cmake --build {{0}} --target _nysim"
            if name == "_nysim":
                sys.exit(f"bench_reports.py: {tree} has no _nysim, the card's test-control module, which only a "
                         f"build with the tests has; add it with: {add.format(tree)}")
            default = shown(ROOT / "build")
            sys.exit(f"bench_reports.py: {tree} has no {name}; it runs on ./build.sh's tree with the tests' module "
                     f"_nysim added: {source}/build.sh && {add.format(default)}")
    return modules


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="50 reports")
    ap.add_argument("--reports", type=int, default=1000)
    ap.add_argument("--build", default=os.environ.get("NYS_BUILD_DIR", str(ROOT / "build")))
    args = ap.parse_args()
    count = 50 if args.quick else args.reports
    m, _nysim, _nybench = import_modules(Path(args.build))

    nybase, nyop, nyrt = m.nybase, m.nyop, m.nyrt
    _nysim.setJournalEnabled(False)
    _nysim.setSnapshotsEnabled(False)
    assert nybase.initialize() == 0 and nybase.setDevice(0) == 0
    model_dir = ROOT / "samples" / "model"
    model = nyrt.createModel(*(str(model_dir / n) for n in ("model.so", "model.json", "model.params")), "")
    assert nyrt.setModelBatchSize(model, 1) == 0
    info = nybase.deviceInfo()
    info.deviceType, info.deviceIdx = nybase.deviceType.nybaseDE_NYDEV, 0
    arrivals = []
    clock = time.monotonic_ns

    def on_report(op, input_ds, output, status, user):
        arrivals.append(clock())
        if output is not None:
            nybase.destroyDataset(output)

    def pipeline(subscribe):
        graph = nyrt.createOpGraph()
        input_op = nyrt.createGraphInputOp(graph, 1)
        fused = nyop.createOp(nyop.opType.nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR)
        for name, value in [("iimage_width", WIDTH), ("iimage_height", HEIGHT), ("iimage_width_pitch", WIDTH),
                            ("iimage_height_pitch", HEIGHT), ("color_cvt_code", 3), ("color_space", 0),
                            ("norma_type", 3), ("tensor_type0", 1)]:
            assert nyop.setNyopOPAttr(fused, name, nyop.dataType.nyopDT_INT, nyop.paramType.nyopPARAM_ELEMENT,
                                      value) == 0
        run_model = nyrt.createRunModelOp(model)
        assert nyrt.connectOps(input_op, fused) == 0 and nyrt.connectOps(fused, run_model) == 0
        stream = nyrt.createOpStream(graph, nyrt.balance_mode.nyrtBM_ONCE)
        assert subscribe(stream) == 0
        assert nyrt.buildStream(stream) == 0
        memory = nybase.malloc(WIDTH * HEIGHT * 3)
        ds = nybase.createDataset(nybase.datasetMode.nybaseDM_BUFFER)
        nybase.addDatasetBuffer(ds, nybase.createDataBuffer(info, memory, WIDTH * HEIGHT * 3))
        out = nyrt.requestOutputDataset(stream)
        return dict(graph=graph, ops=(input_op, fused, run_model), stream=stream, memory=memory, ds=ds, out=out)

    def release(p):
        nyrt.destroyOpStream(p["stream"])
        nyrt.destroyOpGraph(p["graph"])
        for op in p["ops"]:
            nyop.destroyOp(op)
        out = p["out"]
        for i in range(nybase.getDatasetBufferCount(out)):
            nybase.free(nybase.getDataBufferAddr(nybase.getDatasetBuffer(out, i)))
        nybase.destroyDatasetAll(out)
        nybase.destroyDatasetAll(p["ds"])
        nybase.free(p["memory"])

    to_python = pipeline(lambda s: nyrt.subscribeStreamReport(s, on_report, None))
    to_c = pipeline(_nybench.subscribeStampReport)

    _nysim.stampKernel(RUN_MODEL_KERNEL)
    for _ in range(count):
        for p in (to_python, to_c):
            assert nyrt.runStreamAsync(p["stream"], p["ds"], p["out"]) == 0
            assert nyrt.synchronizeStream(p["stream"], 5000) == 0
    stamps = _nysim.kernelStamps()
    c_arrivals = _nybench.stampReports()
    assert len(stamps) == 2 * count and len(arrivals) == len(c_arrivals) == count, (len(stamps), len(arrivals))
    latencies = [(a - s) / 1000.0 for s, a in zip(stamps[0::2], arrivals)]
    c_latencies = [(a - s) / 1000.0 for s, a in zip(stamps[1::2], c_arrivals)]

    release(to_python)
    release(to_c)
    nyrt.destroyModel(model)
    nybase.uninitialize()

    for label, values in (("report -> Python callable", latencies), ("report -> C callback", c_latencies)):
        q = statistics.quantiles(values, n=20)
        print(f"{label:26s} over {count} reports: median {statistics.median(values):.1f} us "
              f"(5% {q[0]:.1f} us, 95% {q[-1]:.1f} us)")
    ratio = statistics.median(latencies) / statistics.median(c_latencies)
    print(f"ratio                      {ratio:.2f}  (goal <= 2: {'met' if ratio <= 2 else 'missed'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
