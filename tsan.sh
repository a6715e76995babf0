#!/usr/bin/env bash
# Builds the ThreadSanitizer build in build/tsan (the libraries and the test
# programs marked TSAN) and runs those tests. NYS_DEBUG_FLAGS (e.g. -g1)
# replaces the build's -g at the first configure, NYS_TEST_PROGRAM_FLAGS (e.g.
# -O0) is added to the test programs' own sources there. NYS_JOBS (e.g. 2, on a
# machine shared with others) is the number of parallel build jobs and of
# tests run at once; the default is the number of cores.
set -euo pipefail
cd "$(dirname "$0")"
. tools/nys_jobs.sh

BUILD=build/tsan
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNYS_TSAN=ON -DNYS_WERROR=ON \
    -DNYS_DEBUG_FLAGS="${NYS_DEBUG_FLAGS-}" -DNYS_TEST_PROGRAM_FLAGS="${NYS_TEST_PROGRAM_FLAGS-}"
fi
cmake --build "$BUILD"

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
ctest --test-dir "$BUILD" --output-on-failure -j"${jobs}"
