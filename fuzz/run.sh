#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build/fuzz and runs each for a bounded time:
# the ELF loader's fuzzer on seeds made by the tests' ELF writer, then the
# attribute protocol's, the media readers' and the model files'.
#
#   fuzz/run.sh [seconds]      (per target; default 60; FUZZ_SECONDS works as well)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${root}/build/fuzz"
seconds="${1:-${FUZZ_SECONDS:-60}}"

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
  -DNYS_SANITIZE=ON -DNYS_WERROR=ON -DNYS_BUILD_TESTS=OFF -DNYS_BUILD_BENCH=OFF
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
"${build}/bin/fuzz_elf_loader" -max_total_time="${seconds}" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "${corpus}" "${seeds}"

attr_corpus="${build}/corpus/attr_protocol"
mkdir -p "${attr_corpus}"
"${build}/bin/fuzz_attr_protocol" -max_total_time="${seconds}" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 "${attr_corpus}"

# The media file readers' parsers (H.264 splitter, JPEG marker walk), for a
# bounded time of their own (READERS_FUZZ_SECONDS, default 25). The readers
# report refusals on stdout and stderr; -close_fd_mask keeps that out of the
# log (libFuzzer and the sanitizers still report).
readers_corpus="${build}/corpus/media_readers"
mkdir -p "${readers_corpus}"
"${build}/bin/fuzz_media_readers" -max_total_time="${READERS_FUZZ_SECONDS:-25}" -timeout=10 \
  -rss_limit_mb=2048 -close_fd_mask=3 -dict="${root}/fuzz/media_readers.dict" \
  -print_final_stats=1 "${readers_corpus}" "${root}/fuzz/seeds/media_readers"

# The model files (graph JSON, parameter blob, suite description) loaded
# through the runtime's C API, for a bounded time of their own
# (MODEL_FUZZ_SECONDS, default 25). The runtime logs its refusals on stderr;
# -close_fd_mask keeps that out of the log.
models_corpus="${build}/corpus/model_files"
mkdir -p "${models_corpus}"
"${build}/bin/fuzz_model_files" -max_total_time="${MODEL_FUZZ_SECONDS:-25}" -timeout=10 \
  -rss_limit_mb=2048 -close_fd_mask=3 -dict="${root}/fuzz/model_files.dict" \
  -print_final_stats=1 "${models_corpus}" "${root}/fuzz/seeds/model_files"
