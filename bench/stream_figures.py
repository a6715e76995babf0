"""The stream and execute figures, run by hand against a Release build:

    /usr/bin/python3 bench/stream_figures.py [--build build/rel] [--repetitions 9]

Runs bench_stream_figures and bench_nyop_execute once each, every benchmark
of a program repeated with the repetitions interleaved at random, and prints
each figure as the ratio of medians beside its floor:

- stream per input (batch 1/4/16) / floor per input; goal <= 2
- pipelined throughput of the stream / of the floor (batch 1/4/16); goal >= 0.6
- 4 streams on 4 devices / 1 stream, and the same for the bare card; goal >= 3.5
- report to C through the runtime / card's own callback; goal <= 5
- nyopExecuteOp / its bare device calls; goal <= 1.3
"""
import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def medians(program, repetitions, extra=()):
    out = subprocess.run([str(program), f"--benchmark_repetitions={repetitions}",
                          "--benchmark_enable_random_interleaving=true", "--benchmark_report_aggregates_only=true",
                          "--benchmark_format=json", *extra], check=True, capture_output=True, text=True).stdout
    result = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            result[b["run_name"]] = b
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.environ.get("NYS_BUILD_DIR", str(ROOT / "build" / "rel")))
    ap.add_argument("--repetitions", type=int, default=9)
    args = ap.parse_args()
    bin_dir = Path(args.build) / "bin"

    s = medians(bin_dir / "bench_stream_figures", args.repetitions)

    def per_item(name):  # seconds per input
        return 1.0 / s[name]["items_per_second"]

    def rate(name):
        return s[name]["items_per_second"]

    for batch in (1, 4, 16):
        stream, floor = per_item(f"BM_StreamPerInput/{batch}/real_time"), per_item(f"BM_FloorPerInput/{batch}/real_time")
        print(f"per input, batch {batch:2d}: stream {stream * 1e6:7.2f} us, floor {floor * 1e6:7.2f} us, "
              f"ratio {stream / floor:5.2f} (goal <= 2)")
    for batch in (1, 4, 16):
        stream, floor = rate(f"BM_StreamPipelined/{batch}/real_time"), rate(f"BM_FloorPipelined/{batch}/real_time")
        print(f"pipelined, batch {batch:2d}: stream {stream:9.0f}/s, floor {floor:9.0f}/s, "
              f"ratio {stream / floor:5.2f} (goal >= 0.6)")
    for kind in ("Stream", "Floor"):
        one = rate(f"BM_{kind}Scaling/1/real_time")
        line = ", ".join(f"{n}: {rate(f'BM_{kind}Scaling/{n}/real_time') / one:4.2f}x" for n in (2, 4))
        print(f"scaling over devices, {kind.lower():6s}: 1: {one:7.0f}/s, {line} (goal 4 >= 3.5x)")
    def report(variant):  # the run name carries the benchmark's own minimum time
        return next(b["real_time"] for name, b in s.items() if name.startswith(f"BM_ReportToC/{variant}/"))
    card, runtime = report(0), report(1)
    print(f"report to C: card {card:6.2f} us, through the runtime {runtime:6.2f} us, ratio {runtime / card:5.2f} "
          f"(goal <= 5)")

    e = medians(bin_dir / "bench_nyop_execute", args.repetitions)
    execute = e["BM_NyopExecuteOp"]["real_time"]
    bare = e["BM_BareDeviceCalls"]["real_time"]
    print(f"nyopExecuteOp {execute:7.2f} {e['BM_NyopExecuteOp']['time_unit']}, bare calls {bare:7.2f}, "
          f"ratio {execute / bare:5.2f} (goal <= 1.3)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
