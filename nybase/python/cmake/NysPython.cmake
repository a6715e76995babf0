# Python and pybind11 for the extension module and the Python-side test and
# benchmark modules. Included by each folder that builds a Python module.
if(NOT TARGET pybind11::module)
  # Debian's interpreter: the python3 found first on PATH may lack numpy.
  set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Python interpreter the modules are built for")
  set(PYBIND11_FINDPYTHON ON)
  find_package(pybind11 CONFIG REQUIRED)
endif()

# Environment of a Python process that loads the kit's modules: the module
# folders on PYTHONPATH and, in the sanitizer build, the compiler's ASan
# runtime preloaded (the interpreter itself is not instrumented), followed by
# the C++ runtime: ASan finds the real __cxa_throw when it starts, so that
# library must be loaded by then. CPython does not free its heap at exit, so
# leak detection is off there.
function(nys_python_environment out)
  set(env "PYTHONPATH=${PROJECT_BINARY_DIR}/lib:${PROJECT_BINARY_DIR}/tests/python:${PROJECT_BINARY_DIR}/bench/python"
          "NYS_BUILD_DIR=${PROJECT_BINARY_DIR}" "PYTHONDONTWRITEBYTECODE=1")
  if(NYS_SANITIZE)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      set(runtime libclang_rt.asan-x86_64.so)
    else()
      set(runtime libasan.so)
    endif()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
      OUTPUT_VARIABLE libasan OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
      OUTPUT_VARIABLE libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(libstdcxx ${libstdcxx} REALPATH)
    list(APPEND env "LD_PRELOAD=${libasan}:${libstdcxx}" "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1")
  endif()
  set(${out} "${env}" PARENT_SCOPE)
endfunction()

