#!/usr/bin/env bash
# Runs the allocation sweeps (tests/alloc_sweeps) at every allocation point of
# their paths; ctest runs them at every kth point only.
usage() {
  cat <<'USAGE'
usage: tools/alloc_sweeps.sh [tree [gtest arguments ...]]
Runs the allocation sweeps of the tree's test_alloc_sweeps at every
allocation point (NYS_ALLOC_STEP=1; ctest tries every kth). tree: build/asan
(test.sh's, the default), build/tsan (tsan.sh's) or a release tree with the
tests (cmake -DNYS_BUILD_TESTS=ON). The arguments after it go to the program,
e.g. --gtest_filter='DeviceThread.*'.
USAGE
}
set -euo pipefail
cd "$(dirname "$0")/.."
case "${1-}" in
  -h|--help) usage; exit 0 ;;
  -*) usage >&2; exit 2 ;;
esac
tree="${1:-build/asan}"
[ $# -gt 0 ] && shift
program="${tree}/bin/test_alloc_sweeps"
if [ ! -x "${program}" ]; then
  echo "alloc_sweeps.sh: no ${program}: build it first (cmake --build ${tree} --target test_alloc_sweeps)" >&2
  exit 2
fi
export ASAN_OPTIONS="${ASAN_OPTIONS-halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS-halt_on_error=1:print_stacktrace=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS-halt_on_error=1:second_deadlock_stack=1}"
NYS_ALLOC_STEP=1 exec "${program}" "$@"
