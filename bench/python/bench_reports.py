"""Report latency of the runtime binding, run by hand against a build:

    /usr/bin/python3 bench/python/bench_reports.py [--quick] [--build build] [--reports N]

Median time from the card's report to the Python callable, over 1000 reports
(--quick: 50). The stream is input op -> fused op -> run-model op of the
sample model at batch size 1, so every input is one batch and one report of
the run-model op. That op's kernel is replaced by one that only stamps the
monotonic clock as it ends; the callable stamps the same clock as its first
line. The difference covers the card's report, the runtime's delivery and the
binding's trampoline (taking the interpreter lock, making the arguments).
Each input is run and synchronised alone, so the submitting loop never holds
the interpreter lock while a report waits for it. The figure is printed; it
gates nothing.
"""
import argparse
import os
import statistics
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
RUN_MODEL_KERNEL = 20000
WIDTH, HEIGHT = 32, 24  # the tensor (4 bytes per pixel) fills the model's 3072-byte input


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="50 reports")
    ap.add_argument("--reports", type=int, default=1000)
    ap.add_argument("--build", default=os.environ.get("NYS_BUILD_DIR", str(ROOT / "build")))
    args = ap.parse_args()
    count = 50 if args.quick else args.reports
    build = Path(args.build)
    sys.path[:0] = [str(build / "lib"), str(build / "tests" / "python")]
    import _nystream_pybind11 as m
    import _nysim

    nybase, nyop, nyrt = m.nybase, m.nyop, m.nyrt
    _nysim.setJournalEnabled(False)
    _nysim.setSnapshotsEnabled(False)
    assert nybase.initialize() == 0 and nybase.setDevice(0) == 0
    model_dir = ROOT / "samples" / "model"
    model = nyrt.createModel(*(str(model_dir / n) for n in ("model.so", "model.json", "model.params")), "")
    assert nyrt.setModelBatchSize(model, 1) == 0
    graph = nyrt.createOpGraph()
    input_op = nyrt.createGraphInputOp(graph, 1)
    fused = nyop.createOp(nyop.opType.nyopOP_FUSION_OP_RGB_CVTCOLOR_NORM_TENSOR)
    for name, value in [("iimage_width", WIDTH), ("iimage_height", HEIGHT), ("iimage_width_pitch", WIDTH),
                        ("iimage_height_pitch", HEIGHT), ("color_cvt_code", 3), ("color_space", 0),
                        ("norma_type", 3), ("tensor_type0", 1)]:
        assert nyop.setNyopOPAttr(fused, name, nyop.dataType.nyopDT_INT, nyop.paramType.nyopPARAM_ELEMENT, value) == 0
    run_model = nyrt.createRunModelOp(model)
    assert nyrt.connectOps(input_op, fused) == 0 and nyrt.connectOps(fused, run_model) == 0
    stream = nyrt.createOpStream(graph, nyrt.balance_mode.nyrtBM_ONCE)

    arrivals = []
    clock = time.monotonic_ns

    def on_report(op, input_ds, output, status, user):
        arrivals.append(clock())
        if output is not None:
            nybase.destroyDataset(output)

    assert nyrt.subscribeStreamReport(stream, on_report, None) == 0
    assert nyrt.buildStream(stream) == 0

    info = nybase.deviceInfo()
    info.deviceType, info.deviceIdx = nybase.deviceType.nybaseDE_NYDEV, 0
    memory = nybase.malloc(WIDTH * HEIGHT * 3)
    ds = nybase.createDataset(nybase.datasetMode.nybaseDM_BUFFER)
    nybase.addDatasetBuffer(ds, nybase.createDataBuffer(info, memory, WIDTH * HEIGHT * 3))
    out = nyrt.requestOutputDataset(stream)

    _nysim.stampKernel(RUN_MODEL_KERNEL)
    for _ in range(count):
        assert nyrt.runStreamAsync(stream, ds, out) == 0
        assert nyrt.synchronizeStream(stream, 5000) == 0
    stamps = _nysim.kernelStamps()
    assert len(stamps) == len(arrivals) == count, (len(stamps), len(arrivals))
    latencies = [(a - s) / 1000.0 for s, a in zip(stamps, arrivals)]

    nyrt.destroyOpStream(stream)
    nyrt.destroyOpGraph(graph)
    for op in (input_op, fused, run_model):
        nyop.destroyOp(op)
    nyrt.destroyModel(model)
    for i in range(nybase.getDatasetBufferCount(out)):
        nybase.free(nybase.getDataBufferAddr(nybase.getDatasetBuffer(out, i)))
    nybase.destroyDatasetAll(out)
    nybase.destroyDatasetAll(ds)
    nybase.free(memory)
    nybase.uninitialize()

    q = statistics.quantiles(latencies, n=20)
    print(f"report -> Python callable over {count} reports: median {statistics.median(latencies):.1f} us "
          f"(5% {q[0]:.1f} us, 95% {q[-1]:.1f} us)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
