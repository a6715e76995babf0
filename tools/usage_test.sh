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
  if [ "${rc}" -ne "${want}" ] || [[ "${out}" != *"${text}"* ]]; then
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
check 2 "NYS_WHOLE_TIMEOUT must be a whole number of seconds from 1, not '1m'" \
  env NYS_WHOLE_TIMEOUT=1m "${root}/tools/run_whole.sh" "${root}"
check 2 "run_whole.sh: NYS_JOBS must be a whole number from 1, not 'all'" env NYS_JOBS=all "${root}/tools/run_whole.sh" "${root}"
exit "${failed}"
