#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz and runs each for a bounded time:
# the ELF loader's fuzzer on seeds made by the tests' ELF writer, then the
# attribute protocol's, the media readers' and the model files'.
#
# The targets run side by side, FUZZ_JOBS at a time (default: the number of
# cores, at most 4), each for its own bounded time and with its own log,
# which is printed when it ends.
#
#   fuzz/run.sh [seconds]      (per target; default 60; FUZZ_SECONDS works as well)
set -euo pipefail

usage="usage: fuzz/run.sh [seconds]   (seconds per target, a whole number from 1; default 60)
environment: FUZZ_SECONDS (the same), READERS_FUZZ_SECONDS and MODEL_FUZZ_SECONDS (the media
readers' and the model files' targets, default 25), FUZZ_JOBS (targets at a time, default the
number of cores up to 4)"
case "${1-}" in
  -h|--help) echo "${usage}"; exit 0 ;;
esac
[ "$#" -le 1 ] || { echo "${usage}" >&2; exit 2; }
# A whole number from 1 (at most 9 digits): libFuzzer reads anything else
# (a text, 0) as "no time limit".
positive() {
  [[ "$2" =~ ^[0-9]{1,9}$ ]] && [ "$((10#$2))" -ge 1 ] && return 0
  echo "fuzz/run.sh: $1 must be a whole number from 1, not '$2'" >&2
  echo "${usage}" >&2
  exit 2
}

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${root}/build/fuzz"
seconds="${1:-${FUZZ_SECONDS:-60}}"
readers_seconds="${READERS_FUZZ_SECONDS:-25}"
model_seconds="${MODEL_FUZZ_SECONDS:-25}"
jobs="${FUZZ_JOBS:-$(nproc)}"
positive seconds "${seconds}"
positive READERS_FUZZ_SECONDS "${readers_seconds}"
positive MODEL_FUZZ_SECONDS "${model_seconds}"
positive FUZZ_JOBS "${jobs}"
seconds="$((10#${seconds}))" readers_seconds="$((10#${readers_seconds}))"
model_seconds="$((10#${model_seconds}))" jobs="$((10#${jobs}))"

# The libraries get coverage instrumentation (fuzzer-no-link); NYS_SANITIZE
# adds address and undefined. clang links the sanitizer runtime into shared
# libraries only as a shared library (-shared-libasan), which the libraries'
# --no-undefined needs.
cmake -S "${root}" -B "${build}" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
  -DCMAKE_SHARED_LINKER_FLAGS="-shared-libasan" \
  -DCMAKE_EXE_LINKER_FLAGS="-shared-libasan" \
  -DNYS_SANITIZE=ON -DNYS_WERROR=ON -DNYS_BUILD_TESTS=OFF -DNYS_BUILD_BENCH=OFF \
  -DNYS_DEBUG_FLAGS="${NYS_DEBUG_FLAGS-}"
cmake --build "${build}" --target fuzz_elf_loader fuzz_attr_protocol fuzz_elf_seeds fuzz_media_readers \
  fuzz_model_files

# Where the shared sanitizer runtime lives.
asan_rt="$(clang -print-file-name=libclang_rt.asan-x86_64.so)"
export LD_LIBRARY_PATH="$(dirname "${asan_rt}")${LD_LIBRARY_PATH:+:${LD_LIBRARY_PATH}}"
# libFuzzer pulls in libstdc++ ahead of the runtime; load the runtime first.
export LD_PRELOAD="${asan_rt}"

seeds="${build}/seeds/elf_loader"
corpus="${build}/corpus/elf_loader"
mkdir -p "${seeds}" "${corpus}"
"${build}/bin/fuzz_elf_seeds" "${seeds}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "${build}"

[ "${jobs}" -le 4 ] || jobs=4
logs="${build}/logs"
mkdir -p "${logs}"
declare -A running=()  # pid -> target
failed=0
# Waits for one running target, prints its log and notes a failure.
finish_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  echo "== ${running[${pid}]} (exit ${status})"
  cat "${logs}/${running[${pid}]}.log"
  [ "${status}" -eq 0 ] || failed=1
  unset "running[${pid}]"
}
# fuzz <target> <libFuzzer arguments...>: starts the target once a slot is free.
fuzz() {
  local name="$1"
  shift
  while [ "${#running[@]}" -ge "${jobs}" ]; do finish_one; done
  "${build}/bin/${name}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$@" >"${logs}/${name}.log" 2>&1 &
  running[$!]="${name}"
}

# The longest runs first.
fuzz fuzz_elf_loader -max_total_time="${seconds}" "${corpus}" "${seeds}"

attr_corpus="${build}/corpus/attr_protocol"
mkdir -p "${attr_corpus}"
fuzz fuzz_attr_protocol -max_total_time="${seconds}" "${attr_corpus}"

# The media file readers' parsers (H.264 splitter, JPEG marker walk), for a
# bounded time of their own (READERS_FUZZ_SECONDS, default 25). The readers
# report refusals on stdout and stderr; -close_fd_mask keeps that out of the
# log (libFuzzer and the sanitizers still report).
readers_corpus="${build}/corpus/media_readers"
mkdir -p "${readers_corpus}"
fuzz fuzz_media_readers -max_total_time="${readers_seconds}" -close_fd_mask=3 \
  -dict="${root}/fuzz/media_readers.dict" "${readers_corpus}" "${root}/fuzz/seeds/media_readers"

# The model files (graph JSON, parameter blob, suite description) loaded
# through the runtime's C API, for a bounded time of their own
# (MODEL_FUZZ_SECONDS, default 25). The runtime logs its refusals on stderr;
# -close_fd_mask keeps that out of the log.
models_corpus="${build}/corpus/model_files"
mkdir -p "${models_corpus}"
fuzz fuzz_model_files -max_total_time="${model_seconds}" -close_fd_mask=3 \
  -dict="${root}/fuzz/model_files.dict" "${models_corpus}" "${root}/fuzz/seeds/model_files"

while [ "${#running[@]}" -gt 0 ]; do finish_one; done
if [ "${failed}" -ne 0 ]; then
  echo "fuzz: a target failed (its log is above)" >&2
  exit 1
fi
echo "fuzz: 4 targets ran, none failed"
