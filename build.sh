#!/usr/bin/env bash
# Installs what the build needs (when missing), builds the libraries, the
# Python module, the sample and the benchmarks into build/ (the tests are
# built by test.sh and tsan.sh) and runs the samples on the simulated card.
# NYS_DEBUG_FLAGS (e.g. -g1) replaces the build type's debug information at
# the first configure (CI uses it; the default is RelWithDebInfo's -g), and
# NYS_WERROR=ON makes warnings errors there (CI's).
# NYS_JOBS (e.g. 2, on a machine shared with others) is the number of
# parallel build jobs; the default is the number of cores.
# The sample program's walk-through of every device record and instruction
# (NYSTREAM_PIPELINE adds the stream's batches to the one-shot call's):
#   NYBASE_LOG_LEVEL=DEBUG NYSTREAM_PIPELINE=1 ./build/bin/nys_sample
set -euo pipefail
cd "$(dirname "$0")"
. tools/nys_jobs.sh

missing=()
while read -r pkg; do
  [ -n "$pkg" ] || continue
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done < .ci/packages
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "build.sh: missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Configure once: the build time is stamped at configure, so configuring
# again would recompile and relink everything on every run.
if [ ! -f build/build.ninja ]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNYS_BUILD_TESTS=OFF -DNYS_WERROR="${NYS_WERROR-OFF}" \
    -DNYS_DEBUG_FLAGS="${NYS_DEBUG_FLAGS-}"
fi
cmake --build build
./build/bin/nys_sample
# Decoded video through the sample model (a video made first on the encoder).
./build/bin/nys_pipeline
# The Python sample, under Debian's interpreter (it has numpy).
PYTHONPATH=build/lib /usr/bin/python3 samples/python/sample.py
PYTHONPATH=build/lib /usr/bin/python3 samples/python/media_sample.py
PYTHONPATH=build/lib /usr/bin/python3 samples/python/stream_sample.py
PYTHONPATH=build/lib /usr/bin/python3 samples/python/pipeline_sample.py
