# Sourced by build.sh, test.sh and tsan.sh: NYS_JOBS, the number of parallel
# jobs of their build and of ctest (default: the number of cores), e.g.
# NYS_JOBS=2 on a machine shared with others. Sets `jobs` and exports it as
# CMAKE_BUILD_PARALLEL_LEVEL, which `cmake --build` passes to the build tool.
jobs="${NYS_JOBS:-$(nproc)}"
if ! [[ "${jobs}" =~ ^[1-9][0-9]*$ ]]; then
  echo "$(basename "$0"): NYS_JOBS must be a whole number from 1, not '${jobs}'" >&2
  exit 2
fi
export CMAKE_BUILD_PARALLEL_LEVEL="${jobs}"
