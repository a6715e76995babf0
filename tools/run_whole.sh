#!/usr/bin/env bash
# Runs every GoogleTest program of a build tree whole, all its tests in one
# process, as a user runs it (ctest runs one test per process): a test that
# reads what an earlier one left behind, or a box freed that a library still
# knows, shows here and nowhere else.
#
#   tools/run_whole.sh <build dir> [order ...]
#
# Each order is one run of every program: a number is a shuffle seed
# (--gtest_shuffle --gtest_random_seed=<number>, 1 to 99999), "own" the
# programs' own order. Without an order: one shuffled run with a seed drawn
# here. Each run prints its seed, so that a failing order can be repeated:
#   tools/run_whole.sh build 4711
# The programs are those ctest knows from the tree (built with the tests);
# each runs in its tests' working folder, 600 s at most (NYS_WHOLE_TIMEOUT).
# NYS_JOBS (e.g. 2) is the number of programs run at once; the default is
# the number of cores. A failing program's output is printed whole; the
# script fails when any program failed, or was not built.
set -euo pipefail
usage="usage: tools/run_whole.sh <build dir> [seed (1 to 99999) | own ...]"
case "${1-}" in
  -h | --help)
    echo "${usage}"
    exit 0
    ;;
esac
if [ $# -lt 1 ]; then
  echo "${usage}" >&2
  exit 2
fi
if [ ! -d "$1" ]; then
  echo "run_whole.sh: no build folder '$1'" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
shift
orders=("$@")
if [ ${#orders[@]} -eq 0 ]; then
  orders=($(( (RANDOM * 32768 + RANDOM) % 99999 + 1 )))
fi
for order in "${orders[@]}"; do
  if [ "$order" != own ] && ! { [[ "$order" =~ ^[1-9][0-9]{0,4}$ ]] && [ "$order" -le 99999 ]; }; then
    echo "run_whole.sh: an order is a seed from 1 to 99999 or 'own', not '$order'" >&2
    exit 2
  fi
done
timeout_s="${NYS_WHOLE_TIMEOUT:-600}"
if ! [[ "${timeout_s}" =~ ^[1-9][0-9]{0,5}$ ]]; then
  echo "run_whole.sh: NYS_WHOLE_TIMEOUT must be a whole number of seconds from 1, not '${timeout_s}'" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
. tools/nys_jobs.sh

# The sanitizers' settings of test.sh, where the caller set none (a tree
# built without them ignores them).
export ASAN_OPTIONS="${ASAN_OPTIONS-halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS-halt_on_error=1:print_stacktrace=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS-halt_on_error=1:second_deadlock_stack=1}"

# "<program>\t<working folder>" of each GoogleTest program ctest runs (its
# tests carry --gtest_filter), "<name>\t" of each one ctest reports unbuilt.
programs=$(ctest --test-dir "$BUILD" --show-only=json-v1 | /usr/bin/python3 -c '
import json, sys
seen = {}
for test in json.load(sys.stdin)["tests"]:
    name = test["name"]
    if name.endswith("_NOT_BUILT"):
        seen.setdefault(name[: -len("_NOT_BUILT")], "")
        continue
    command = test.get("command") or []
    if not any(arg.startswith("--gtest_filter=") for arg in command[1:]):
        continue
    folder = next((p["value"] for p in test.get("properties", []) if p["name"] == "WORKING_DIRECTORY"), ".")
    seen.setdefault(command[0], folder)
for program, folder in sorted(seen.items()):
    print(program + "\t" + folder)
')
if [ -z "$programs" ]; then
  echo "run_whole.sh: ctest knows no test program in $BUILD (built with the tests?)" >&2
  exit 1
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# Runs one program in one order: its output goes to <log>, a line saying
# how it ended to <log>.status.
run_one() {
  local order=$1 program=$2 folder=$3 log=$4
  local args=()
  [ "$order" = own ] || args=(--gtest_shuffle "--gtest_random_seed=$order")
  local start=$SECONDS rc=0
  (cd "$folder" && exec timeout -k 10 "$timeout_s" "$program" "${args[@]}") >"$log" 2>&1 || rc=$?
  local what="passed"
  if [ $rc -eq 124 ]; then what="FAILED (timed out after ${timeout_s} s)"
  elif [ $rc -ne 0 ]; then what="FAILED (exit status $rc)"; fi
  echo "run_whole: $(basename "$program") ${args[*]:-(own order)}: $what, $((SECONDS - start)) s" >"$log.status"
  [ $rc -eq 0 ]
}
export -f run_one
export timeout_s

failed=0
failedOrders=()
for order in "${orders[@]}"; do
  echo "run_whole: every program of $BUILD, order: $([ "$order" = own ] && echo "own" || echo "shuffled, seed $order")"
  jobsfile="$logs/jobs"
  : >"$jobsfile"
  n=0
  while IFS=$'\t' read -r program folder; do
    n=$((n + 1))
    if [ -z "$folder" ]; then
      echo "run_whole: $program: FAILED (not built)" >"$logs/$order.$n.status"
      : >"$logs/$order.$n"
      continue
    fi
    printf '%s\0%s\0%s\0%s\0' "$order" "$program" "$folder" "$logs/$order.$n" >>"$jobsfile"
  done <<<"$programs"
  xargs -0 -n 4 -P "$jobs" bash -c 'run_one "$@"' run_one <"$jobsfile" || true
  orderFailed=0
  for ((i = 1; i <= n; i++)); do
    status="$logs/$order.$i.status"
    [ -f "$status" ] || echo "run_whole: program $i of the list: FAILED (it did not run)" >"$status"
    cat "$status"
    if grep -q FAILED "$status"; then
      orderFailed=1
      echo "---- output:"
      cat "$logs/$order.$i" 2>/dev/null || true
      echo "----"
    fi
  done
  if [ $orderFailed -ne 0 ]; then
    failed=1
    failedOrders+=("$order")
  fi
done
if [ $failed -ne 0 ]; then
  echo "run_whole: FAILED; the same runs again: tools/run_whole.sh $BUILD ${failedOrders[*]}" >&2
  exit 1
fi
echo "run_whole: every program passed"
