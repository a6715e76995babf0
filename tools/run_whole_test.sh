#!/usr/bin/env bash
# tools/run_whole.sh on a small project of its own, built once in a temporary
# folder: one folder of GoogleTest programs per case (a failing test, a test
# that exits with 0, a crash, a program whose link failed, one never built, a
# test that needs an earlier one, a test that sleeps, ctest entries that are
# not one test each, tests ctest lists that the run misses, a test suite's
# or a global test environment's set-up or tear-down that fails under a main
# that ends with 0), each run as a build tree of its own. Every row checks
# the exit status and the lines printed.
#   tools/run_whole_test.sh <source folder>
set -uo pipefail
root="$1"
script="${root}/tools/run_whole.sh"
tmp=$(mktemp -d)
# What a failed row may leave running: run_whole and what it started.
survivors=()
trap '[ ${#survivors[@]} -eq 0 ] || kill "${survivors[@]}" 2>/dev/null; rm -rf "${tmp}"' EXIT
# The rows set the GoogleTest settings they try; none comes from the caller.
for name in $(compgen -e); do
  case "${name}" in
    GTEST_*) unset "${name}" ;;
  esac
done
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# The programs' tests.
src="${tmp}/src"
b="${tmp}/b"
mkdir -p "${src}"
cat >"${src}/good.cpp" <<'EOF'
#include <gtest/gtest.h>
TEST(Good, One) { EXPECT_EQ(1 + 1, 2); }
TEST(Good, Two) { EXPECT_TRUE(true); }
TEST(Good, Skipped) { GTEST_SKIP() << "nothing to do here"; }
TEST(Good, DISABLED_Off) { FAIL() << "a disabled test ran"; }
EOF
cat >"${src}/fails.cpp" <<'EOF'
#include <gtest/gtest.h>
TEST(Pass, Ok) {}
TEST(Fail, Bad) { EXPECT_EQ(1, 2); }
EOF
cat >"${src}/exits.cpp" <<'EOF'
#include <gtest/gtest.h>
#include <cstdlib>
TEST(Exit, Early) { std::exit(0); }
TEST(Exit, After) {}
EOF
# Lists its tests for ctest, and when run ends with 0 without running them.
cat >"${src}/idle.cpp" <<'EOF'
#include <gtest/gtest.h>
TEST(Idle, NeverRun) {}
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  return 0;
}
EOF
cat >"${src}/crash.cpp" <<'EOF'
#include <gtest/gtest.h>
#include <cstdlib>
TEST(Crash, Aborts) { std::abort(); }
EOF
cat >"${src}/order.cpp" <<'EOF'
#include <gtest/gtest.h>
static bool primed = false;
TEST(Order, Primes) { primed = true; }
TEST(Order, NeedsPrimed) { EXPECT_TRUE(primed); }
EOF
# Writes its pid to sleeper.pid in its working folder, then sleeps.
cat >"${src}/sleeper.cpp" <<'EOF'
#include <gtest/gtest.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
TEST(Sleeper, Sleeps) {
  std::ofstream("sleeper.pid.part") << getpid() << "\n";
  std::rename("sleeper.pid.part", "sleeper.pid");
  std::this_thread::sleep_for(std::chrono::seconds(30));
  std::printf("sleeper woke\n");
}
EOF
cat >"${src}/gone.cpp" <<'EOF'
#include <gtest/gtest.h>
TEST(Gone, Linked) {}
EOF
echo 'int main() { return 0; }' >"${src}/tool.cpp"
# Programs whose ctest entries are not one test each: patterns beside the
# discovered tests (one matching only a DISABLED_ test, which the whole run
# leaves out), gtest_add_tests' one entry of a TEST_P, a TEST_FILTER of
# gtest_discover_tests that leaves a test out of ctest.
cat >"${src}/smoke.cpp" <<'EOF'
#include <gtest/gtest.h>
TEST(Smoke, Starts) {}
TEST(Smoke, Stops) {}
TEST(Smoke, DISABLED_Later) {}
TEST(Deep, Works) {}
EOF
cat >"${src}/added.cpp" <<'EOF'
#include <gtest/gtest.h>
TEST(Plain, Works) {}
class Sizes : public testing::TestWithParam<int> {};
TEST_P(Sizes, Positive) { EXPECT_GT(GetParam(), 0); }
INSTANTIATE_TEST_SUITE_P(Small, Sizes, testing::Values(1, 2, 3));
EOF
cat >"${src}/fast.cpp" <<'EOF'
#include <gtest/gtest.h>
TEST(Fast, Runs) {}
TEST(Slow, Runs) {}
EOF
# The main of programs that end with 0 whatever their tests did.
cat >"${src}/drops.cpp" <<'EOF'
#include <gtest/gtest.h>
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  static_cast<void>(result);
  return 0;
}
EOF
# Programs that end with 0 and print "[  PASSED  ]" while tests ctest lists
# did not pass: a test registered only for the listing, a main that narrows
# the filter to other tests, a main that drops RUN_ALL_TESTS' result.
cat >"${src}/listed.cpp" <<'EOF'
#include <gtest/gtest.h>
TEST(Listed, Always) {}
class Extra : public testing::Test {
  void TestBody() override {}
};
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests))
    testing::RegisterTest("Listed", "Extra", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> testing::Test* { return new Extra; });
  return RUN_ALL_TESTS();
}
EOF
cat >"${src}/narrowed.cpp" <<'EOF'
#include <gtest/gtest.h>
TEST(Narrow, Works) {}
TEST(Quick, Runs) {}
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(filter, "Quick.*");
  return RUN_ALL_TESTS();
}
EOF
cat >"${src}/ignores.cpp" <<'EOF'
#include <gtest/gtest.h>
TEST(Ignores, Passes) {}
TEST(Ignores, Fails) { EXPECT_EQ(1, 2); }
EOF
# Programs whose main drops RUN_ALL_TESTS' result, their tests passing while
# what sets them up or tears them down fails: a test suite's SetUpTestSuite,
# its TearDownTestSuite, a global test environment's SetUp, its TearDown.
cat >"${src}/suite_setup.cpp" <<'EOF'
#include <gtest/gtest.h>
class Opening : public testing::Test {
 protected:
  static void SetUpTestSuite() { FAIL() << "no board"; }
};
TEST_F(Opening, Works) {}
TEST(Other, Works) {}
EOF
cat >"${src}/suite_teardown.cpp" <<'EOF'
#include <gtest/gtest.h>
class Closing : public testing::Test {
 protected:
  static void TearDownTestSuite() { ADD_FAILURE() << "board left open"; }
};
TEST_F(Closing, Works) {}
EOF
cat >"${src}/env_setup.cpp" <<'EOF'
#include <gtest/gtest.h>
class Card : public testing::Environment {
  void SetUp() override { FAIL() << "no card"; }
};
testing::Environment* const card = testing::AddGlobalTestEnvironment(new Card);
TEST(Uses, Card) {}
EOF
cat >"${src}/env_teardown.cpp" <<'EOF'
#include <gtest/gtest.h>
class Card : public testing::Environment {
  void TearDown() override { ADD_FAILURE() << "card left open"; }
};
testing::Environment* const card = testing::AddGlobalTestEnvironment(new Card);
TEST(Uses, Card) {}
EOF
# Set-ups and tear-downs that pass, a test suite that skips in SetUpTestSuite
# (GoogleTest runs its tests all the same), and a test that prints the lines
# of GoogleTest's summary of a failed test suite: a pass.
cat >"${src}/setups.cpp" <<'EOF'
#include <gtest/gtest.h>
#include <cstdio>
class Card : public testing::Environment {
  void SetUp() override { EXPECT_TRUE(true); }
  void TearDown() override { EXPECT_TRUE(true); }
};
testing::Environment* const card = testing::AddGlobalTestEnvironment(new Card);
class Opening : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(true); }
  static void TearDownTestSuite() { EXPECT_TRUE(true); }
};
TEST_F(Opening, Works) {}
class Later : public testing::Test {
 protected:
  static void SetUpTestSuite() { GTEST_SKIP() << "not yet"; }
};
TEST_F(Later, Works) {}
TEST(Echo, PrintsSummary) {
  std::printf("[==========] 1 test from 1 test suite ran.\n"
              "[  FAILED  ] Opening: SetUpTestSuite or TearDownTestSuite\n\n"
              " 1 FAILED TEST SUITE\n");
}
EOF
cat >"${src}/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.16)
project(run_whole_cases CXX)
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)
add_library(good_tests OBJECT good.cpp)
target_link_libraries(good_tests PRIVATE GTest::gtest)
add_library(drops OBJECT drops.cpp)
target_link_libraries(drops PRIVATE GTest::gtest)
function(case_program name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gtest_main)
  gtest_discover_tests(${name})
endfunction()
# A program of <name>.cpp whose main drops RUN_ALL_TESTS' result.
function(dropping_program name)
  add_executable(${name} ../${name}.cpp $<TARGET_OBJECTS:drops>)
  target_link_libraries(${name} PRIVATE GTest::gtest)
  gtest_discover_tests(${name})
endfunction()
foreach(dir good fails exits crash never gone order sleeper pattern added filtered missing broken_setups setups)
  add_subdirectory(${dir})
endforeach()
EOF
case_dir() {
  mkdir -p "${src}/$1"
  cat >"${src}/$1/CMakeLists.txt"
}
case_dir good <<'EOF'
case_program(good $<TARGET_OBJECTS:good_tests>)
# A test of another kind whose program is not built, as a tool's in a tree
# built for its test programs only: no GoogleTest program.
add_executable(tool EXCLUDE_FROM_ALL ../tool.cpp)
add_test(NAME tool COMMAND tool)
EOF
echo 'case_program(fails ../fails.cpp)' | case_dir fails
case_dir exits <<'EOF'
case_program(exits ../exits.cpp)
add_executable(idle ../idle.cpp)
target_link_libraries(idle PRIVATE GTest::gtest)
gtest_discover_tests(idle)
EOF
echo 'case_program(crash ../crash.cpp)' | case_dir crash
echo 'case_program(never EXCLUDE_FROM_ALL ../fails.cpp)' | case_dir never
printf '%s\n' 'case_program(gone ../gone.cpp)' 'case_program(neighbour $<TARGET_OBJECTS:good_tests>)' | case_dir gone
echo 'case_program(order ../order.cpp)' | case_dir order
echo 'case_program(sleeper ../sleeper.cpp)' | case_dir sleeper
case_dir pattern <<'EOF'
case_program(smoke ../smoke.cpp)
add_test(NAME smoke_only COMMAND smoke --gtest_filter=Smoke.*)
add_test(NAME smoke_rest COMMAND smoke --gtest_filter=-Smoke.*)
add_test(NAME smoke_later COMMAND smoke --gtest_also_run_disabled_tests --gtest_filter=*.DISABLED_*)
EOF
case_dir added <<'EOF'
add_executable(added ../added.cpp)
target_link_libraries(added PRIVATE GTest::gtest_main)
gtest_add_tests(TARGET added)
EOF
case_dir filtered <<'EOF'
add_executable(fast ../fast.cpp)
target_link_libraries(fast PRIVATE GTest::gtest_main)
gtest_discover_tests(fast TEST_FILTER Fast.*)
EOF
case_dir missing <<'EOF'
foreach(name listed narrowed)
  add_executable(${name} ../${name}.cpp)
  target_link_libraries(${name} PRIVATE GTest::gtest)
endforeach()
gtest_discover_tests(listed)
add_test(NAME narrowed COMMAND narrowed --gtest_filter=Narrow.*)
dropping_program(ignores)
EOF
case_dir broken_setups <<'EOF'
foreach(name suite_setup suite_teardown env_setup env_teardown)
  dropping_program(${name})
endforeach()
EOF
echo 'dropping_program(setups)' | case_dir setups

# Built once; then gone's link fails (an undefined function), which removes
# the program built before while ctest still lists its tests.
if ! cmake -S "${src}" -B "${b}" -G Ninja >"${tmp}/build.log" 2>&1 ||
  ! cmake --build "${b}" >>"${tmp}/build.log" 2>&1; then
  cat "${tmp}/build.log" >&2
  echo "FAIL: the project of the cases does not build" >&2
  exit 1
fi
cat >"${src}/gone.cpp" <<'EOF'
#include <gtest/gtest.h>
int unlinked();
TEST(Gone, Linked) { EXPECT_EQ(unlinked(), 0); }
EOF
if cmake --build "${b}" >>"${tmp}/build.log" 2>&1 || [ -e "${b}/gone/gone" ] || [ ! -e "${b}/gone/neighbour" ]; then
  echo "FAIL: the second build did not fail to link gone alone" >&2
  exit 1
fi
# A seed whose order runs NeedsPrimed before Primes (order's own order
# passes).
seed=""
for s in $(seq 1 99); do
  if ! "${b}/order/order" --gtest_shuffle --gtest_random_seed="${s}" >/dev/null 2>&1; then
    seed="${s}"
    break
  fi
done
if [ -z "${seed}" ] || ! "${b}/order/order" >/dev/null 2>&1; then
  echo "FAIL: no seed from 1 to 99 fails order, or its own order fails" >&2
  exit 1
fi

# row <exit> <lines> <command...>: runs the command and wants its exit status
# and each of <lines> (glob patterns, one a line) as a whole line of its
# stdout, or of its stderr for a line starting "stderr: ".
row() {
  local want="$1" lines="$2" out err rc line
  shift 2
  out=$("$@" 2>"${tmp}/stderr")
  rc=$?
  err=$(cat "${tmp}/stderr")
  local ok=1
  [ "${rc}" -eq "${want}" ] || ok=0
  while IFS= read -r line; do
    [ -n "${line}" ] || continue
    local text="${out}"
    if [[ "${line}" == "stderr: "* ]]; then
      text="${err}"
      line="${line#stderr: }"
    fi
    local found=0 have
    while IFS= read -r have; do
      # shellcheck disable=SC2053  # the line is a pattern
      [[ "${have}" == ${line} ]] && found=1
    done <<<"${text}"
    [ "${found}" -eq 1 ] || ok=0
  done <<<"${lines}"
  if [ "${ok}" -ne 1 ]; then
    fail "$* -> exit ${rc} (want ${want}); want the lines:"$'\n'"${lines}"$'\n'"stdout:"$'\n'"${out}"$'\n'"stderr:"$'\n'"${err}"
  fi
}
again="run_whole: FAILED; the same runs again: tools/run_whole.sh"

# Programs that pass, in their own order, with a seed, and with GoogleTest
# settings in the environment that would cut their tests (all are left out).
row 0 "run_whole: good (own order): passed, * s
run_whole: every program passed" "${script}" "${b}/good" own
row 0 "run_whole: good --gtest_shuffle --gtest_random_seed=4711: passed, * s
run_whole: every program passed" "${script}" "${b}/good" 4711
row 0 "run_whole: good (own order): passed, * s
run_whole: every program passed" \
  env GTEST_FILTER=Good.One GTEST_TOTAL_SHARDS=3 GTEST_SHARD_INDEX=2 GTEST_COLOR=yes GTEST_BRIEF=1 "${script}" "${b}/good" own
row 0 "run_whole: order (own order): passed, * s
run_whole: every program passed" "${script}" "${b}/order" own
# A failing test fails the run, also when GTEST_FILTER leaves it out.
row 1 "run_whole: fails (own order): FAILED (exit status 1), * s
${again} ${b}/fails own
stderr: ${again} ${b}/fails own" "${script}" "${b}/fails" own
row 1 "run_whole: fails (own order): FAILED (exit status 1), * s
${again} ${b}/fails own" env GTEST_FILTER='Pass.*' "${script}" "${b}/fails" own
# Status 0 before the tests are done: a test exits, or main returns.
row 1 "run_whole: exits (own order): FAILED (exit status 0 before its tests were done), * s
run_whole: idle (own order): FAILED (exit status 0 without GoogleTest's \"\[  PASSED  \]\" line), * s
${again} ${b}/exits own" "${script}" "${b}/exits" own
row 1 "run_whole: crash (own order): FAILED (exit status 134), * s" "${script}" "${b}/crash" own
# Not built: its link failed after a build, or it was never built.
row 1 "run_whole: neighbour (own order): passed, * s
run_whole: the program of Gone.Linked (1 test in ${b}/gone): FAILED (not built)
${again} ${b}/gone own" "${script}" "${b}/gone" own
row 1 "run_whole: never: FAILED (not built)" "${script}" "${b}/never" own
# A seed that fails: the command to repeat it, on stdout and stderr.
row 1 "run_whole: order (own order): passed, * s
run_whole: order --gtest_shuffle --gtest_random_seed=${seed}: FAILED (exit status 1), * s
${again} ${b}/order ${seed}
stderr: ${again} ${b}/order ${seed}" "${script}" "${b}/order" own "${seed}"

# ctest entries that are not one test each: a pattern, gtest_add_tests' TEST_P
# entry, a TEST_FILTER that lists fewer tests than the program runs.
while read -r dir program; do
  row 0 "run_whole: ${program} --gtest_shuffle --gtest_random_seed=4711: passed, * s
run_whole: every program passed" "${script}" "${b}/${dir}" 4711
done <<'EOF'
pattern smoke
added added
filtered fast
EOF
# Status 0 and "[  PASSED  ]", but a test ctest lists by name did not run, no
# test matches a pattern entry, or a test failed.
row 1 "run_whole: ignores (own order): FAILED (exit status 0, but 1 test failed: Ignores.Fails), * s
run_whole: listed (own order): FAILED (exit status 0, but 1 of the 2 tests ctest lists by name did not run: Listed.Extra), * s
run_whole: narrowed (own order): FAILED (exit status 0, but no test that ran matches the ctest entry --gtest_filter=Narrow.\*), * s
${again} ${b}/missing own" "${script}" "${b}/missing" own
# Status 0 and "[  PASSED  ]" with every test passed or skipped, but a test
# suite's SetUpTestSuite or TearDownTestSuite failed (GoogleTest's summary
# names the suite; its report leaves it out), or a global test environment's
# SetUp or TearDown (its report holds the failure); set-ups that pass or skip
# pass.
outside="1 failure outside any test suite (as in a global test environment's SetUp or TearDown)"
in_suite="1 test suite failed in SetUpTestSuite or TearDownTestSuite"
row 1 "run_whole: env_setup (own order): FAILED (exit status 0, but ${outside}: ${src}/env_setup.cpp:3), * s
run_whole: env_teardown (own order): FAILED (exit status 0, but ${outside}: ${src}/env_teardown.cpp:3), * s
run_whole: suite_setup (own order): FAILED (exit status 0, but ${in_suite}: Opening), * s
run_whole: suite_teardown (own order): FAILED (exit status 0, but ${in_suite}: Closing), * s
${again} ${b}/broken_setups own" "${script}" "${b}/broken_setups" own
row 0 "run_whole: setups --gtest_shuffle --gtest_random_seed=4711: passed, * s
run_whole: every program passed" "${script}" "${b}/setups" 4711

# Ctrl-C: SIGINT to the process group of run_whole (its own, as a terminal's
# foreground job) once the sleeper runs; run_whole ends at once, by SIGINT,
# with the sleeper and its timeout gone and nothing printed after.
pidfile="${b}/sleeper/sleeper.pid"
rm -f "${pidfile}"
setsid env --default-signal=INT "${script}" "${b}/sleeper" own >"${tmp}/int.out" 2>&1 &
runner=$!
group=${runner}
survivors=("${runner}")
for _ in $(seq 200); do
  [ -s "${pidfile}" ] && break
  sleep 0.05
done
sleeper=$(cat "${pidfile}" 2>/dev/null)
if [ -z "${sleeper}" ] || [ "$(ps -o pgid= -p "${runner}" | tr -d ' ')" != "${group}" ]; then
  fail "Ctrl-C: the sleeper did not start, or run_whole has no process group of its own"
else
  watcher=$(ps -o ppid= -p "${sleeper}" | tr -d ' ')
  survivors+=("${sleeper}" "${watcher}")
  kill -INT -- "-${group}"
  for _ in $(seq 200); do
    kill -0 "${runner}" 2>/dev/null || break
    sleep 0.05
  done
  if kill -0 "${runner}" 2>/dev/null; then
    fail "Ctrl-C: run_whole still runs 10 s after SIGINT"
  else
    wait "${runner}"
    rc=$?
    survivors=("${sleeper}" "${watcher}")
    out=$(cat "${tmp}/int.out")
    left=$( (ps -o pid= -p "${sleeper},${watcher}"; pgrep -g "${group}") | tr -s ' \n' ' ')
    if [ "${rc}" -ne 130 ] || [ -n "${left// /}" ] ||
      [ "${out}" != "run_whole: every program of ${b}/sleeper, order: own" ]; then
      fail "Ctrl-C -> exit ${rc} (want 130), still running:${left:- none}, output:"$'\n'"${out}"
    else
      survivors=()
    fi
  fi
fi
exit "${failed}"
