#!/usr/bin/env bash
# The command lines of the kit's tools and scripts: a request for help prints
# the usage and succeeds; a wrong argument prints the usage (or what is wrong)
# and fails with 2 before the tool does any work.
#   tools/usage_test.sh <nys_readme_tables binary> <source folder>
set -uo pipefail
tables="$1"
root="$2"
failed=0
# check <expected exit> <expected text on stdout+stderr> <command...>
check() {
  local want="$1" text="$2" out rc
  shift 2
  out="$(timeout 20 "$@" 2>&1)"
  rc=$?
  # (CMake breaks its messages into lines: the text may span them)
  if [ "${rc}" -ne "${want}" ] || [[ "$(tr -s ' \n' ' ' <<<"${out}")" != *"${text}"* ]]; then
    echo "FAIL: $* -> exit ${rc} (want ${want}), output:" >&2
    echo "${out}" >&2
    failed=1
  fi
}
check 0 "usage: nys_readme_tables" "${tables}" --help
check 0 "usage: nys_readme_tables" "${tables}" -h
check 2 "usage: nys_readme_tables" "${tables}"
check 2 "usage: nys_readme_tables" "${tables}" --check README.md
check 2 "usage: nys_readme_tables" "${tables}" "${root}" --fix "${root}/README.md"
check 2 "usage: nys_readme_tables" "${tables}" "${root}" --check
# The samples' tables of status codes: a copy with a row gone is out of
# date; --update writes it afresh, rows indented as their begin line, and it
# then holds them.
stale="$(mktemp -d)"
trap 'rm -rf "${stale}"' EXIT
for file in nys_samples.h python/sample_module.py; do
  copy="${stale}/$(basename "${file}")"
  grep -v '^ *{\{0,1\}301006' "${root}/samples/${file}" >"${copy}"
  check 1 "the tables in ${copy} are out of date" "${tables}" "${root}" --check "${copy}"
  check 0 "" "${tables}" "${root}" --update "${copy}"
  check 0 "" cmp "${root}/samples/${file}" "${copy}"
done
check 2 "has no \"<!-- tables: begin" "${tables}" "${root}" --check "${root}/tools/usage_test.sh"
check 0 "usage: fuzz/run.sh" "${root}/fuzz/run.sh" --help
check 2 "seconds must be a whole number from 1, not '--max'" "${root}/fuzz/run.sh" --max
check 2 "seconds must be a whole number from 1, not '0'" "${root}/fuzz/run.sh" 0
check 2 "seconds must be a whole number from 1, not '1.5'" "${root}/fuzz/run.sh" 1.5
check 2 "usage: fuzz/run.sh" "${root}/fuzz/run.sh" 10 20
check 2 "MODEL_FUZZ_SECONDS must be a whole number from 1, not 'ten'" env MODEL_FUZZ_SECONDS=ten "${root}/fuzz/run.sh" 5
check 2 "FUZZ_JOBS must be a whole number from 1, not '0'" env FUZZ_JOBS=0 "${root}/fuzz/run.sh" 5
# The scripts' parallel jobs: a bad NYS_JOBS is refused before any work.
check 2 "build.sh: NYS_JOBS must be a whole number from 1, not 'two'" env NYS_JOBS=two "${root}/build.sh"
check 2 "test.sh: NYS_JOBS must be a whole number from 1, not '0'" env NYS_JOBS=0 "${root}/test.sh"
check 2 "tsan.sh: NYS_JOBS must be a whole number from 1, not '-j4'" env NYS_JOBS=-j4 "${root}/tsan.sh"
# The whole runs of the test programs: refused before any program runs.
check 0 "usage: tools/run_whole.sh" "${root}/tools/run_whole.sh" --help
check 2 "usage: tools/run_whole.sh" "${root}/tools/run_whole.sh"
check 2 "no build folder '${root}/no such folder'" "${root}/tools/run_whole.sh" "${root}/no such folder"
check 2 "seed from 1 to 99999 or 'own', not '0'" "${root}/tools/run_whole.sh" "${root}" 7 0
check 2 "seed from 1 to 99999 or 'own', not '100000'" "${root}/tools/run_whole.sh" "${root}" 100000
check 2 "seed from 1 to 99999 or 'own', not 'mine'" "${root}/tools/run_whole.sh" "${root}" own mine
check 2 "NYS_WHOLE_TIMEOUT must be a whole number of seconds from 1 to 999999, not '1m'" \
  env NYS_WHOLE_TIMEOUT=1m "${root}/tools/run_whole.sh" "${root}"
check 2 "NYS_WHOLE_TIMEOUT must be a whole number of seconds from 1 to 999999, not '1000000'" \
  env NYS_WHOLE_TIMEOUT=1000000 "${root}/tools/run_whole.sh" "${root}"
# (the largest taken: the script goes on, to find no tests in an empty folder)
check 1 "ctest knows no test program in ${stale}" env NYS_WHOLE_TIMEOUT=999999 "${root}/tools/run_whole.sh" "${stale}"
check 2 "run_whole.sh: NYS_JOBS must be a whole number from 1, not 'all'" env NYS_JOBS=all "${root}/tools/run_whole.sh" "${root}"
# The allocation sweeps at every point: refused before any program runs.
check 0 "usage: tools/alloc_sweeps.sh" "${root}/tools/alloc_sweeps.sh" --help
check 2 "usage: tools/alloc_sweeps.sh" "${root}/tools/alloc_sweeps.sh" --every
check 2 "alloc_sweeps.sh: no ${stale}/bin/test_alloc_sweeps" "${root}/tools/alloc_sweeps.sh" "${stale}"
# The tests' bounds, checked at configure: what ctest and pytest take passes,
# anything else is refused with what is taken.
bounds=(-P "${root}/cmake/NysTestBounds.cmake")
check 0 "" cmake -DNYS_TEST_TIMEOUT=600 -DNYS_SUITE_TIMEOUT=1800 -DNYS_PYTEST_CASE_TIMEOUT=600 "${bounds[@]}"
check 0 "" cmake -DNYS_TEST_TIMEOUT=1 -DNYS_SUITE_TIMEOUT=1 -DNYS_PYTEST_CASE_TIMEOUT=1 "${bounds[@]}"
check 0 "" cmake -DNYS_TEST_TIMEOUT=99999999999999999999 -DNYS_SUITE_TIMEOUT=99999999999999999999 -DNYS_PYTEST_CASE_TIMEOUT=9223372006 "${bounds[@]}"
check 1 "9223372006, not '9223372007'" cmake -DNYS_TEST_TIMEOUT=600 -DNYS_SUITE_TIMEOUT=1800 -DNYS_PYTEST_CASE_TIMEOUT=9223372007 "${bounds[@]}"
check 1 "9223372006, not '9999999999'" cmake -DNYS_TEST_TIMEOUT=600 -DNYS_SUITE_TIMEOUT=1800 -DNYS_PYTEST_CASE_TIMEOUT=9999999999 "${bounds[@]}"
check 1 "9223372006, not '99999999999999999999'" cmake -DNYS_TEST_TIMEOUT=600 -DNYS_SUITE_TIMEOUT=1800 -DNYS_PYTEST_CASE_TIMEOUT=99999999999999999999 "${bounds[@]}"
check 1 "9223372006, not '0'" cmake -DNYS_TEST_TIMEOUT=600 -DNYS_SUITE_TIMEOUT=1800 -DNYS_PYTEST_CASE_TIMEOUT=0 "${bounds[@]}"
check 1 "9223372006, not '1.5'" cmake -DNYS_TEST_TIMEOUT=600 -DNYS_SUITE_TIMEOUT=1800 -DNYS_PYTEST_CASE_TIMEOUT=1.5 "${bounds[@]}"
check 1 "NYS_TEST_TIMEOUT must be a whole number of seconds from 1, not '10m'" cmake -DNYS_TEST_TIMEOUT=10m -DNYS_SUITE_TIMEOUT=1800 -DNYS_PYTEST_CASE_TIMEOUT=600 "${bounds[@]}"
check 1 "NYS_SUITE_TIMEOUT must be a whole number of seconds from 1, not '0'" cmake -DNYS_TEST_TIMEOUT=600 -DNYS_SUITE_TIMEOUT=0 -DNYS_PYTEST_CASE_TIMEOUT=600 "${bounds[@]}"
exit "${failed}"
