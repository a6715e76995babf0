#!/usr/bin/env bash
# Builds (if needed) the sanitizer build in build/asan (the libraries, the
# Python module and the tests; the benchmarks and the sample are built by
# build.sh) with clang and runs every test. NYS_DEBUG_FLAGS (e.g. -g1) replaces the
# Debug build's -g at the first configure. NYS_JOBS (e.g. 2, on a machine
# shared with others) is the number of parallel build jobs and of tests run
# at once; the default is the number of cores.
set -euo pipefail
cd "$(dirname "$0")"
. tools/nys_jobs.sh

BUILD=build/asan
if [ ! -f "$BUILD/build.ninja" ]; then
  # clang: it compiles this build in about half the time GCC takes, and its
  # sanitizers start a program (and the Python module) faster.
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Debug -DNYS_SANITIZE=ON -DNYS_WERROR=ON \
    -DNYS_BUILD_BENCH=OFF -DNYS_BUILD_SAMPLES=OFF -DNYS_DEBUG_FLAGS="${NYS_DEBUG_FLAGS-}"
fi
cmake --build "$BUILD"

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
ctest --test-dir "$BUILD" --output-on-failure -j"${jobs}"
