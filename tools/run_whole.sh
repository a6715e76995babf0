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
# each runs in its tests' working folder, 600 s at most (NYS_WHOLE_TIMEOUT,
# up to 999999).
# NYS_JOBS (e.g. 2) is the number of programs run at once; the default is
# the number of cores. Every run takes all tests of its program: no GTEST_*
# setting of the caller (GTEST_FILTER, sharding) reaches it. A program passes
# when it ends with status 0 and its tests all ran: GoogleTest's
# premature-exit file (TEST_PREMATURE_EXIT_FILE) is gone, its output has the
# "[  PASSED  ]" line, its JSON report (--gtest_output=json) shows no test
# failed and holds what ctest lists for it, and nothing failed outside the
# tests (which a main that drops RUN_ALL_TESTS' result hides): the summary
# GoogleTest prints after its last test names no test suite whose
# SetUpTestSuite or TearDownTestSuite failed (the report leaves those out),
# and the report holds no failure outside any test suite, as a global test
# environment's failing SetUp or TearDown leaves. Each ctest entry of the
# program (a --gtest_filter) asks for tests by GoogleTest's filter rules:
#  - an entry that names one test (no *, ?, : or -), as gtest_discover_tests
#    writes them, wants that test passed or skipped;
#  - a pattern (Smoke.*, gtest_add_tests' */Suite.Name/* of a TEST_P, A.b:C.d,
#    -Slow.*) wants at least one test passed or skipped that it matches.
# A DISABLED_ test, which the whole run does not run, is left out: so is an
# entry naming one, or a pattern that matches only such tests. The program's
# other tests (those a TEST_FILTER of gtest_discover_tests left out of ctest)
# run too and must pass. A failing program's output is printed whole; the
# script fails when any program failed, or was not built (ctest reports it
# unbuilt, or lists its tests with no program to run, as after a failed
# link). Ctrl-C (SIGINT) or SIGTERM stops the programs running and waits for
# them before the script ends.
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
  echo "run_whole.sh: NYS_WHOLE_TIMEOUT must be a whole number of seconds from 1 to 999999, not '${timeout_s}'" >&2
  exit 2
fi
cd "$(dirname "$0")/.."
. tools/nys_jobs.sh

# No GoogleTest setting of the caller's reaches the programs: each run takes
# all its tests, in the order asked for here.
for name in $(compgen -e); do
  case "$name" in
    GTEST_*) unset "$name" ;;
  esac
done

# The sanitizers' settings of test.sh, where the caller set none (a tree
# built without them ignores them).
export ASAN_OPTIONS="${ASAN_OPTIONS-halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS-halt_on_error=1:print_stacktrace=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS-halt_on_error=1:second_deadlock_stack=1}"

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# "<program>\t<working folder>\t<entries>" of each GoogleTest program ctest
# runs (its tests carry --gtest_filter; <entries> is a file under $logs
# holding the filters of its tests as a JSON list), "<name>\t\t" of each one
# ctest reports unbuilt. A test that ctest lists without a command and that
# no CMakeLists.txt added (gtest_discover_tests lists a program's tests in a
# file its build writes) has lost its program, as a failed link removes it:
# the program of those tests is unbuilt, named by them.
programs=$(ctest --test-dir "$BUILD" --show-only=json-v1 | /usr/bin/python3 -c '
import json, os, sys

seen = {}
lost = {}
for test in json.load(sys.stdin)["tests"]:
    name = test["name"]
    folder = next((p["value"] for p in test.get("properties", []) if p["name"] == "WORKING_DIRECTORY"), ".")
    if name.endswith("_NOT_BUILT"):
        seen.setdefault(name[: -len("_NOT_BUILT")], ("", set()))
        continue
    command = test.get("command") or []
    if not command:
        if "backtrace" not in test:
            lost.setdefault(folder, []).append(name)
        continue
    filters = [arg[len("--gtest_filter="):] for arg in command[1:] if arg.startswith("--gtest_filter=")]
    if not filters:
        continue
    seen.setdefault(command[0], (folder, set()))[1].add(filters[-1])
for folder, names in lost.items():
    shown = ", ".join(names[:3]) + (", ..." if len(names) > 3 else "")
    count = "1 test" if len(names) == 1 else "%d tests" % len(names)
    seen.setdefault("the program of %s (%s in %s)" % (shown, count, folder), ("", set()))
for n, (program, (folder, filters)) in enumerate(sorted(seen.items()), 1):
    entries = ""
    if folder:
        entries = os.path.join(sys.argv[1], "entries.%d" % n)
        with open(entries, "w") as out:
            json.dump(sorted(filters), out)
    print(program + "\t" + folder + "\t" + entries)
' "$logs")
if [ -z "$programs" ]; then
  echo "run_whole.sh: ctest knows no test program in $BUILD (built with the tests?)" >&2
  exit 1
fi

# Checks a program's JSON report (argument 1) against the filters of its
# ctest entries (argument 2, a JSON list), and the summary GoogleTest closes
# its output (argument 3) with: prints what is wrong, nothing when all is
# well.
check_report='
import json, re, sys

def pattern(text):
    # One GoogleTest pattern: * any text, ? any one character.
    return re.compile("".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in text), re.S)

def matcher(entry):
    # --gtest_filter: positive patterns split by ":", then after the first
    # "-" negative ones; with a "-" an empty positive part means "*".
    positive, minus, negative = entry.partition("-")
    if minus and not positive:
        positive = "*"
    wanted = [pattern(p) for p in positive.split(":")]
    unwanted = [pattern(p) for p in negative.split(":")] if minus else []
    return lambda name: (any(p.fullmatch(name) for p in wanted)
                         and not any(p.fullmatch(name) for p in unwanted))

def names_one(entry):
    # An entry naming one test, as gtest_discover_tests writes them; test
    # names hold none of the characters special to a filter.
    return entry != "" and not any(c in entry for c in "*?:-")

def disabled(name):
    # GoogleTest leaves out a test whose suite or name starts with DISABLED_
    # (or has /DISABLED_) unless asked to run them (the whole runs do not).
    return any(part.startswith("DISABLED_") or "/DISABLED_" in part for part in name.split(".", 1))

def shown(names):
    names = sorted(names)
    return ", ".join(names[:3]) + (", ..." if len(names) > 3 else "")

def count(n, what):
    return "1 " + what if n == 1 else "%d %ss" % (n, what)

# GoogleTest ends its run with "[==========] <n> tests from <m> test suites
# ran." and a summary under it; what a test prints comes before that line.
# The summary names each test suite whose SetUpTestSuite or
# TearDownTestSuite failed, a failure the JSON report leaves out.
ran_line = re.compile(r"\[==========\] \d+ tests? from \d+ test suites? ran\.( \(\d+ ms total\))?")
suite_line = re.compile(r"\[  FAILED  \] (.+): SetUpTestSuite or TearDownTestSuite")

try:
    with open(sys.argv[1]) as f:
        text = f.read()
    # A failure outside any test suite (a global test environment) is a
    # suite "NonTestSuiteFailure" of one test named "", which GoogleTest 1.12
    # writes after the other suites without the comma between.
    outside_suite = re.escape("\"name\": \"NonTestSuiteFailure\",")
    report = json.loads(re.sub(r"\}(\s*\{\s*" + outside_suite + ")", r"},\1", text))
    with open(sys.argv[2]) as f:
        entries = json.load(f)
    with open(sys.argv[3], errors="replace") as f:
        output = f.read().splitlines()
    outside = []
    tests = {}
    for suite in report["testsuites"]:
        for test in suite["testsuite"]:
            if suite["name"] == "NonTestSuiteFailure" and test["name"] == "":
                outside += [failure["failure"].split("\n")[0] for failure in test.get("failures", [])]
            else:
                tests[suite["name"] + "." + test["name"]] = test
except (OSError, ValueError, KeyError, TypeError) as e:
    print("its GoogleTest report is unreadable (%s: %s)" % (type(e).__name__, e))
    sys.exit(0)
ends = [i for i, line in enumerate(output) if ran_line.fullmatch(line)]
summary = output[ends[-1] + 1:] if ends else []
suites = [m.group(1) for m in map(suite_line.fullmatch, summary) if m]
ran = {name for name, test in tests.items() if test.get("status") == "RUN"}
failed = {name for name in ran if tests[name].get("failures")}
off = {name for name in tests if disabled(name)} - ran
problems = []
if failed:
    problems.append("%s failed: %s" % (count(len(failed), "test"), shown(failed)))
if suites:
    problems.append("%s failed in SetUpTestSuite or TearDownTestSuite: %s"
                    % (count(len(suites), "test suite"), shown(suites)))
if outside:
    problems.append("%s outside any test suite (as in a global test environment\x27s SetUp or TearDown): %s"
                    % (count(len(outside), "failure"), shown(outside)))
# A test that ran and failed is named above; here those that did not run.
single = [e for e in entries if names_one(e) and not disabled(e)]
missing = [e for e in single if e not in ran]
if missing:
    problems.append("%d of the %d tests ctest lists by name did not run: %s"
                    % (len(missing), len(single), shown(missing)))
for entry in entries:
    if names_one(entry):
        continue
    match = matcher(entry)
    hits = [name for name in tests if match(name)]
    if not any(name in ran for name in hits) and not (hits and all(name in off for name in hits)):
        problems.append("no test that ran matches the ctest entry --gtest_filter=" + entry)
print("; ".join(problems))
'

# The runs going on: the pid of each (its timeout) to its number in the list,
# and to the second it started.
declare -A runOf=() startOf=()
# Ctrl-C or SIGTERM: every run stopped (timeout passes the signal on to the
# program's process group; a run just started may not be in runOf yet) and
# waited for, then the script ends by the same signal.
stop_runs() {
  trap '' INT TERM
  local pid
  for pid in $(jobs -p); do
    kill -TERM "$pid" 2>/dev/null || true
  done
  wait || true
  trap - "$1"
  kill -s "$1" $$
}
trap 'stop_runs INT' INT
trap 'stop_runs TERM' TERM

# Starts program <i> of the list in one order, in the background: its output
# goes to <log>, its input is empty; GoogleTest keeps the file <log>.running
# from its start to its normal end, and writes its report to <log>.json.
start_run() {
  local order=$1 i=$2 program=$3 folder=$4 log=$5
  local args=()
  [ "$order" = own ] || args=(--gtest_shuffle "--gtest_random_seed=$order")
  (
    cd "$folder"
    export TEST_PREMATURE_EXIT_FILE="$log.running"
    exec timeout -k 10 "$timeout_s" "$program" "${args[@]}" "--gtest_output=json:$log.json"
  ) </dev/null >"$log" 2>&1 &
  runOf[$!]=$i
  startOf[$!]=$SECONDS
}

# Waits for one run to end and writes a line saying how it ended to its
# <log>.status.
finish_run() {
  local order=$1 pid rc=0
  wait -n -p pid "${!runOf[@]}" || rc=$?
  local i=${runOf[$pid]} start=${startOf[$pid]}
  unset "runOf[$pid]" "startOf[$pid]"
  local log="$logs/$order.$i"
  local what="passed"
  if [ $rc -eq 124 ]; then what="FAILED (timed out after ${timeout_s} s)"
  elif [ $rc -ne 0 ]; then what="FAILED (exit status $rc)"
  elif [ -e "$log.running" ]; then what="FAILED (exit status 0 before its tests were done)"
  else
    # GoogleTest's closing line "[  PASSED  ] <n> tests.", and its report.
    local problems
    if ! grep -q '\[  PASSED  \] [0-9]\{1,\} tests\{0,1\}\.$' "$log"; then
      what="FAILED (exit status 0 without GoogleTest's \"[  PASSED  ]\" line)"
    elif [ ! -f "$log.json" ]; then
      what="FAILED (exit status 0 without the report asked of GoogleTest, --gtest_output=json)"
    elif ! problems=$(/usr/bin/python3 -c "$check_report" "$log.json" "${entriesOf[$i]}" "$log" 2>&1); then
      what="FAILED (its report could not be checked: $problems)"
    elif [ -n "$problems" ]; then
      what="FAILED (exit status 0, but $problems)"
    fi
  fi
  local how="(own order)"
  [ "$order" = own ] || how="--gtest_shuffle --gtest_random_seed=$order"
  echo "run_whole: $(basename "${programOf[$i]}") $how: $what, $((SECONDS - start)) s" >"$log.status"
}

failed=0
failedOrders=()
for order in "${orders[@]}"; do
  echo "run_whole: every program of $BUILD, order: $([ "$order" = own ] && echo "own" || echo "shuffled, seed $order")"
  n=0
  programOf=() entriesOf=()
  while IFS=$'\t' read -r program folder entries; do
    n=$((n + 1))
    programOf[n]=$program
    entriesOf[n]=$entries
    if [ -z "$folder" ]; then
      echo "run_whole: $program: FAILED (not built)" >"$logs/$order.$n.status"
      : >"$logs/$order.$n"
      continue
    fi
    while [ ${#runOf[@]} -ge "$jobs" ]; do
      finish_run "$order"
    done
    start_run "$order" "$n" "$program" "$folder" "$logs/$order.$n"
  done <<<"$programs"
  while [ ${#runOf[@]} -gt 0 ]; do
    finish_run "$order"
  done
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
  again="run_whole: FAILED; the same runs again: tools/run_whole.sh $BUILD ${failedOrders[*]}"
  echo "$again"
  echo "$again" >&2
  exit 1
fi
echo "run_whole: every program passed"
