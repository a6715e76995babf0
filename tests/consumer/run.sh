#!/usr/bin/env bash
# The kit as its users get it: installs a build into a temporary prefix, moves
# the build tree out of the way (nothing may reach back into it), then
#   (a) builds consumer.c with find_package(nystream) against the prefix only,
#   (b) builds it again with pkg-config (nyrt.pc),
#   (c) runs consumer.py with the installed Python module,
# each loading the installed sample model and running a stream end to end.
#
#   tests/consumer/run.sh [build folder]      (default: build)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
here="${root}/tests/consumer"
build="$(cd "${1:-${root}/build}" && pwd)"

work="$(mktemp -d)"
prefix="${work}/prefix"
away="${build}.away.$$"
restore() {
  if [ -d "${away}" ]; then mv "${away}" "${build}"; fi
  rm -rf "${work}"
}
trap restore EXIT

cmake --install "${build}" --prefix "${prefix}" >"${work}/install.log"
mv "${build}" "${away}"

model="${prefix}/share/nystream/samples/model"
libdir="$(dirname "$(find "${prefix}" -name libnyrt.so -print -quit)")"
# Nothing installed may lead back into the build tree: no text file names
# it, and every RUNPATH is relative to $ORIGIN.
if grep -rlI -e "${build}" "${prefix}"; then
  echo "consumer: the files above name the build tree" >&2
  exit 1
fi
while IFS= read -r -d '' binary; do
  [ "$(head -c 4 "${binary}")" = $'\x7fELF' ] || continue
  runpath="$(readelf -d "${binary}" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')"
  case "${runpath}" in
    '$ORIGIN'*) ;;
    *) echo "consumer: ${binary} has RUNPATH '${runpath}'" >&2; exit 1 ;;
  esac
done < <(find "${prefix}" -name '*.so*' -type f -print0)

echo "== (a) find_package(nystream)"
cmake -S "${here}" -B "${work}/cmake" -G Ninja -DCMAKE_PREFIX_PATH="${prefix}" \
  -DCMAKE_BUILD_TYPE=Release >"${work}/cmake.log" || { cat "${work}/cmake.log"; exit 1; }
cmake --build "${work}/cmake" >>"${work}/cmake.log" || { cat "${work}/cmake.log"; exit 1; }
"${work}/cmake/consumer" "${model}"

echo "== (b) pkg-config nyrt"
export PKG_CONFIG_PATH="${libdir}/pkgconfig"
# shellcheck disable=SC2046  # pkg-config prints words
cc -std=c11 -Wall -Wextra -Werror -o "${work}/consumer_pc" "${here}/consumer.c" \
  $(pkg-config --cflags --libs nyrt) -Wl,-rpath,"$(pkg-config --variable=libdir nyrt)"
"${work}/consumer_pc" "${model}"

echo "== (c) import _nystream_pybind11"
PYTHONPATH="${prefix}/lib/python3/dist-packages" /usr/bin/python3 "${here}/consumer.py" "${model}"
echo "consumer: 3 passed, 0 failed"
