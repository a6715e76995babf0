#!/usr/bin/env bash
# The kit as its users get it: installs a build into a temporary prefix, moves
# the build tree out of the way (nothing may reach back into it; no installed
# file, text or binary, names the source or the build folder), then
#   (a) builds consumer.c with find_package(nystream) against the prefix only,
#   (b) builds it again with pkg-config (nyrt.pc), and media.c with
#       nymedia.pc,
#   (c) runs consumer.py with the installed Python module,
#   (d) builds the installed samples with their own CMakeLists.txt and runs
#       them with no arguments, the C++ samples and the Python samples (a
#       pipeline sample passes when every frame it decoded had its report),
#       and each with --help and with its output to a full disk; then each
#       reached as users reach it: through a link to it in a folder of
#       their own (as ~/bin), the Python samples also through a link to the
#       samples' folder and from that folder (./), and through the link in
#       the users' folder with python3 -P (which leaves the sample's folder
#       off the module path: they run all the same) and with python3 -I and
#       PYTHONPATH (one line saying that -I left PYTHONPATH out),
#   (e) checks that find_package(nystream) refuses an install of the
#       component "kit" alone with a message naming "platform",
#   (f) checks that the guide (README.md, its tables in STATUS_AND_ATTRIBUTES.md, CONCURRENCY.md) is
#       installed with the component "kit",
# each loading the installed sample model and running a stream end to end.
# A kit built without the media library (NYS_BUILD_MEDIA=OFF) has neither the
# decoder's samples nor the Python module (NYS_BUILD_PYTHON=OFF with it): the
# steps say what they skip.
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
cmake --install "${build}" --prefix "${work}/kit-only" --component kit >>"${work}/install.log"
mv "${build}" "${away}"

model="${prefix}/share/nystream/samples/model"
libdir="$(dirname "$(find "${prefix}" -name libnyrt.so -print -quit)")"
pythondir="${prefix}/lib/python3/dist-packages"
media=no
if [ -e "${libdir}/libnymedia.so" ]; then media=yes; fi
skipped=()
python=no
if compgen -G "${pythondir}/_nystream_pybind11*.so" >/dev/null; then python=yes; fi
# Nothing installed may lead back into the build machine's folders: no text
# file names the build tree, no library's strings (log records' file names,
# debug information) name the source or the build folder, and every RUNPATH
# is relative to $ORIGIN.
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
  paths="$(strings -a "${binary}" | grep -c -F -e "${root}" -e "${build}" || true)"
  if [ "${paths}" -ne 0 ]; then
    echo "consumer: ${binary} holds ${paths} strings naming ${root} or ${build}:" >&2
    strings -a "${binary}" | grep -F -e "${root}" -e "${build}" | head -5 >&2
    exit 1
  fi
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
if [ "${media}" = yes ]; then
  # shellcheck disable=SC2046
  cc -std=c11 -Wall -Wextra -Werror -o "${work}/media_pc" "${here}/media.c" \
    $(pkg-config --cflags --libs nymedia) -Wl,-rpath,"$(pkg-config --variable=libdir nymedia)"
  "${work}/media_pc"
else
  echo "nymedia.pc: skipped, the kit was built without the media library"
  skipped+=(nymedia.pc)
fi

echo "== (c) import _nystream_pybind11"
if [ "${python}" = yes ]; then
  PYTHONPATH="${pythondir}" /usr/bin/python3 "${here}/consumer.py" "${model}"
else
  echo "skipped: the kit was built without the Python module"
  skipped+=(consumer.py)
fi

echo "== (d) the installed samples"
samples="${prefix}/share/nystream/samples"
cmake -S "${samples}" -B "${work}/samples" -G Ninja -DCMAKE_PREFIX_PATH="${prefix}" \
  -DCMAKE_BUILD_TYPE=Release >"${work}/samples.log" || { cat "${work}/samples.log"; exit 1; }
cmake --build "${work}/samples" >>"${work}/samples.log" || { cat "${work}/samples.log"; exit 1; }
"${work}/samples/nys_sample" >"${work}/nys_sample.log" || { cat "${work}/nys_sample.log"; exit 1; }
"${work}/samples/nys_sample" "${model}" | tail -n 1
# Runs a sample with no arguments, its output in a log; prints the last line.
# A pipeline sample must also have matched a report to every frame it decoded.
run_sample() {
  local name="$1" log="${work}/$1.log"
  shift
  "$@" >"${log}" 2>&1 || { cat "${log}"; echo "consumer: ${name} failed" >&2; exit 1; }
  case "${name}" in
    *pipeline*)
      if ! grep -Eq "^${name%.py}: ([1-9][0-9]*) frames, \1 reports matched," "${log}"; then
        cat "${log}"
        echo "consumer: ${name} did not match a report to every frame" >&2
        exit 1
      fi ;;
  esac
  tail -n 1 "${log}"
  ends_as_it_should "${name}" "$@"
}
# From the install too, a sample ends as the samples' table of endings says
# (tests/python/test_samples_endings.py) in two of its rows: asked for help,
# its usage line on stderr and status 2; its output to a full disk, status 1
# and one line saying so; nothing left in its folder of temporary files.
ends_as_it_should() {
  local name="$1" tmp="${work}/tmp.$1" rc=0 said
  shift
  mkdir "${tmp}"
  said="$(TMPDIR="${tmp}" "$@" --help 2>&1 >/dev/null)" || rc=$?
  if [ "${rc}" -ne 2 ] || [[ "${said}" != "usage: ${name} "* ]] || [[ "${said}" == *$'\n'* ]]; then
    echo "consumer: ${name} --help: status ${rc} (not 2), stderr: ${said}" >&2
    exit 1
  fi
  if [ -e /dev/full ]; then
    rc=0
    said="$(TMPDIR="${tmp}" "$@" 2>&1 >/dev/full)" || rc=$?
    if [ "${rc}" -ne 1 ] || [ "${said}" != "${name%.py}: writing to stdout failed: No space left on device" ]; then
      echo "consumer: ${name} >/dev/full: status ${rc} (not 1), stderr: ${said}" >&2
      exit 1
    fi
  fi
  if [ -n "$(ls -A "${tmp}")" ]; then
    echo "consumer: ${name} left $(ls -A "${tmp}") in its folder of temporary files" >&2
    exit 1
  fi
}
ends_as_it_should nys_sample "${work}/samples/nys_sample"
python_samples=(sample.py stream_sample.py)
if [ "${media}" = yes ]; then
  run_sample nys_pipeline "${work}/samples/nys_pipeline"
  python_samples+=(media_sample.py pipeline_sample.py)
else
  # Without the media library the decoder's samples are neither built nor installed.
  for file in "${work}/samples/nys_pipeline" "${samples}/nys_pipeline.cpp" "${samples}/python/pipeline_sample.py" \
    "${samples}/python/media_sample.py"; do
    if [ -e "${file}" ]; then
      echo "consumer: ${file} is there, in a kit without the media library" >&2
      exit 1
    fi
  done
  echo "nys_pipeline, media_sample.py, pipeline_sample.py: skipped, the kit was built without the media library"
  skipped+=(nys_pipeline media_sample.py pipeline_sample.py)
fi
# Runs a sample reached another way (the command after the name) to its
# end; a pipeline sample matches a report to every frame here too.
reached() {
  local name="$1" log="${work}/$1.reached.log"
  shift
  "$@" >"${log}" 2>&1 || { cat "${log}"; echo "consumer: ${name} failed, run as: $*" >&2; exit 1; }
  case "${name}" in
    *pipeline*) grep -Eq "^${name%.py}: ([1-9][0-9]*) frames, \1 reports matched," "${log}" ||
      { cat "${log}"; echo "consumer: ${name} did not match a report to every frame, run as: $*" >&2; exit 1; } ;;
  esac
}
mkdir "${work}/bin"
ln -s "${samples}/python" "${work}/linked"
cpp_samples=(nys_sample)
if [ "${media}" = yes ]; then cpp_samples+=(nys_pipeline); fi
for sample in "${cpp_samples[@]}"; do
  ln -s "${work}/samples/${sample}" "${work}/bin/${sample}"
  reached "${sample}" "${work}/bin/${sample}"
done
echo "reached through a link to each: ${cpp_samples[*]}"
if [ "${python}" = yes ]; then
  for sample in "${python_samples[@]}"; do
    PYTHONPATH="${pythondir}" run_sample "${sample}" /usr/bin/python3 "${samples}/python/${sample}"
    ln -s "${samples}/python/${sample}" "${work}/bin/${sample}"
    PYTHONPATH="${pythondir}" reached "${sample}" /usr/bin/python3 "${work}/bin/${sample}"
    PYTHONPATH="${pythondir}" reached "${sample}" /usr/bin/python3 "${work}/linked/${sample}"
    (cd "${samples}/python" && PYTHONPATH="${pythondir}" reached "${sample}" /usr/bin/python3 "./${sample}")
    PYTHONPATH="${pythondir}" reached "${sample}" /usr/bin/python3 -P "${work}/bin/${sample}"
    rc=0
    said="$(PYTHONPATH="${pythondir}" /usr/bin/python3 -I "${work}/bin/${sample}" 2>&1 >/dev/null)" || rc=$?
    if [ "${rc}" -ne 1 ] || [ "${said}" != "${sample%.py}: no module _nystream_pybind11: -I leaves out PYTHONPATH, \
where it is: run the sample without -I" ]; then
      echo "consumer: python3 -I ${sample}: status ${rc}, stderr: ${said} (not status 1 and the line on -I)" >&2
      exit 1
    fi
  done
  echo "reached through links, from their folder, with -P and with -I: ${python_samples[*]}"
else
  echo "the Python samples: skipped, the kit was built without the Python module"
  skipped+=("${python_samples[@]}")
fi

echo "== (e) the component kit alone"
if cmake -S "${here}" -B "${work}/kit-only-build" -G Ninja -DCMAKE_PREFIX_PATH="${work}/kit-only" \
  >"${work}/kit-only.log" 2>&1; then
  echo "consumer: find_package(nystream) took an install without the component platform" >&2
  exit 1
fi
grep -q 'lacks its component "platform"' "${work}/kit-only.log" || { cat "${work}/kit-only.log"; exit 1; }
grep -m1 -A1 'lacks its component' "${work}/kit-only.log"

echo "== (f) the installed guide"
for kit in "${prefix}" "${work}/kit-only"; do
  doc="${kit}/share/doc/nystream"
  if ! grep -q '(STATUS_AND_ATTRIBUTES.md)' "${doc}/README.md" ||
    ! grep -q '^<!-- tables: begin' "${doc}/STATUS_AND_ATTRIBUTES.md" ||
    ! grep -q '^# Runtime concurrency' "${doc}/nyrt/CONCURRENCY.md"; then
    echo "consumer: the guide is not in ${doc} (README.md, STATUS_AND_ATTRIBUTES.md, nyrt/CONCURRENCY.md)" >&2
    exit 1
  fi
done
echo "share/doc/nystream: README.md, STATUS_AND_ATTRIBUTES.md, nyrt/CONCURRENCY.md"
echo "consumer: 6 passed, 0 failed${skipped[0]+, skipped: ${skipped[*]}}"
