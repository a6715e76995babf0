# The tests' bounds, in seconds: NYS_TEST_TIMEOUT, ctest's bound of each
# GoogleTest case and README check; NYS_SUITE_TIMEOUT, ctest's bound of each
# entry that runs many cases (a pytest file, a sample's group of rows of the
# samples' table of endings, a tool's test script); NYS_PYTEST_CASE_TIMEOUT,
# pytest's bound of each of its cases. nys_check_test_bounds() refuses a
# figure that ctest or pytest cannot take, saying which it takes. Run as a
# script it checks the figures given with -D:
#   cmake -DNYS_TEST_TIMEOUT=600 -DNYS_SUITE_TIMEOUT=1800 -DNYS_PYTEST_CASE_TIMEOUT=600 -P NysTestBounds.cmake

# Python's timers take at most 9223372036 s, and the tests' conftest.py
# gives a case that holds the interpreter lock up to 30 s more.
set(NYS_PYTEST_CASE_TIMEOUT_MAX 9223372006)

function(nys_check_test_bounds)
  foreach(bound NYS_TEST_TIMEOUT NYS_SUITE_TIMEOUT)
    if(NOT "${${bound}}" MATCHES "^[1-9][0-9]*$")
      message(FATAL_ERROR "${bound} must be a whole number of seconds from 1, not '${${bound}}'")
    endif()
  endforeach()
  set(value "${NYS_PYTEST_CASE_TIMEOUT}")
  string(LENGTH "${value}" digits)
  if(NOT value MATCHES "^[1-9][0-9]*$" OR digits GREATER 10 OR value GREATER NYS_PYTEST_CASE_TIMEOUT_MAX)
    message(FATAL_ERROR "NYS_PYTEST_CASE_TIMEOUT must be a whole number of seconds from 1 to "
      "${NYS_PYTEST_CASE_TIMEOUT_MAX}, not '${value}'")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  nys_check_test_bounds()
endif()
