# Install rules, the CMake package "nystream" and the pkg-config files of the
# kit, written once here and called from each library's folder.
#
# Components of the install:
#   kit       libnyop, libnyrt, their API headers, the CMake package, nyop.pc and
#             nyrt.pc, and the guide (README.md, nyrt/CONCURRENCY.md) in <docdir>
#   platform  the stand-ins of the card's libraries (nybase, nydevrt, graphrt,
#             nymedia, nymgmt), their headers and test-control headers, their .pc
#             files (nybase.pc, nydevrt.pc and, when built, nymedia.pc)
#   python    the module _nystream_pybind11
#   samples   the samples' sources and model files
#
# Headers go to <includedir>/nystream (the stand-ins' tvm/ and dmlc/ headers
# must not shadow a real TVM's), which the exported targets and the .pc files
# put on the include path.
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

set(NYS_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/nystream)
set(NYS_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/nystream)
set(NYS_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(NYS_INSTALL_SAMPLESDIR ${CMAKE_INSTALL_DATADIR}/nystream/samples)
# Debian's layout, one folder for every Python 3 version: with the prefix /usr
# the module is found as is; with another prefix through
# PYTHONPATH=<prefix>/lib/python3/dist-packages.
set(NYS_PYTHON_INSTALL_DIR "lib/python3/dist-packages" CACHE STRING
  "Folder (relative to the install prefix) of the Python module")

# nys_library(<target> COMPONENT <kit|platform> [INCLUDE_DIRS <dir>...])
# The library's version and soname from the project's version, its alias
# nystream::<target>, its include folders (build tree: the given folders;
# install: <includedir>/nystream) and its install rule into the export set of
# its component.
function(nys_library target)
  cmake_parse_arguments(ARG "" "COMPONENT" "INCLUDE_DIRS" ${ARGN})
  # Libraries find each other in their own folder, in the build tree
  # (build/lib) as installed: one RUNPATH "$ORIGIN" for both, never rewritten.
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME ${target} INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
  add_library(nystream::${target} ALIAS ${target})
  foreach(dir ${ARG_INCLUDE_DIRS})
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${dir}>)
  endforeach()
  target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${NYS_INSTALL_INCLUDEDIR}>)
  if(NOT NYS_INSTALL)
    return()
  endif()
  install(TARGETS ${target} EXPORT nystream_${ARG_COMPONENT}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${ARG_COMPONENT}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${ARG_COMPONENT}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${ARG_COMPONENT})
  set_property(GLOBAL APPEND PROPERTY NYS_EXPORTED_${ARG_COMPONENT} ${target})
endfunction()

# nys_install_headers(COMPONENT <c> [DIRECTORY <dir>...] [FILES <file>...])
# Headers into <includedir>/nystream; a DIRECTORY keeps its own name below it.
function(nys_install_headers)
  cmake_parse_arguments(ARG "" "COMPONENT" "DIRECTORY;FILES" ${ARGN})
  if(NOT NYS_INSTALL)
    return()
  endif()
  if(ARG_FILES)
    install(FILES ${ARG_FILES} DESTINATION ${NYS_INSTALL_INCLUDEDIR} COMPONENT ${ARG_COMPONENT})
  endif()
  foreach(dir ${ARG_DIRECTORY})
    install(DIRECTORY ${dir} DESTINATION ${NYS_INSTALL_INCLUDEDIR} COMPONENT ${ARG_COMPONENT}
      FILES_MATCHING PATTERN "*.h")
  endforeach()
endfunction()

# nys_pkg_config(<library> COMPONENT <c> DESCRIPTION <text> [REQUIRES <module>...])
# <libdir>/pkgconfig/<library>.pc, relocatable (its prefix is found from the
# file's own folder), for -l<library> with the headers' folder.
function(nys_pkg_config lib)
  cmake_parse_arguments(ARG "" "COMPONENT;DESCRIPTION" "REQUIRES" ${ARGN})
  if(NOT NYS_INSTALL)
    return()
  endif()
  set(NYS_PC_NAME ${lib})
  set(NYS_PC_DESCRIPTION "${ARG_DESCRIPTION}")
  list(JOIN ARG_REQUIRES " " NYS_PC_REQUIRES)
  file(RELATIVE_PATH NYS_PC_TO_PREFIX "/prefix/${NYS_INSTALL_PKGCONFIGDIR}" "/prefix")
  set(NYS_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
  set(NYS_PC_INCLUDEDIR ${NYS_INSTALL_INCLUDEDIR})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/nystream.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${lib}.pc DESTINATION ${NYS_INSTALL_PKGCONFIGDIR}
    COMPONENT ${ARG_COMPONENT})
endfunction()

# nys_install_rpath(<target> <install folder relative to the prefix>)
# RUNPATH of a binary installed outside the library folder: the library
# folder relative to $ORIGIN.
function(nys_install_rpath target dest)
  file(RELATIVE_PATH rel "/prefix/${dest}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
  if(rel STREQUAL "")
    set(rel ".")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${rel}")
endfunction()

# The package: nystreamConfig.cmake and nystreamConfigVersion.cmake with one
# targets file per component (nystream::nyop, nystream::nyrt, nystream::nybase,
# ...), installed and in the build tree (find_package(nystream) with
# nystream_DIR=<build folder>). Called once, after every library.
function(nys_install_package)
  set(NYS_PACKAGE_FIND_DEPENDENCIES "find_dependency(Threads)\nfind_dependency(dlpack CONFIG)")
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/nystreamConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  foreach(component platform kit)
    get_property(targets GLOBAL PROPERTY NYS_EXPORTED_${component})
    if(targets)
      export(EXPORT nystream_${component} NAMESPACE nystream::
        FILE ${PROJECT_BINARY_DIR}/nystream_${component}Targets.cmake)
    endif()
  endforeach()
  # Build tree.
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/nystreamConfig.cmake.in
    ${PROJECT_BINARY_DIR}/nystreamConfig.cmake
    INSTALL_DESTINATION ${PROJECT_BINARY_DIR} INSTALL_PREFIX ${PROJECT_BINARY_DIR})
  if(NOT NYS_INSTALL)
    return()
  endif()
  # Install.
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/nystreamConfig.cmake.in
    ${PROJECT_BINARY_DIR}/cmake/nystreamConfig.cmake INSTALL_DESTINATION ${NYS_INSTALL_CMAKEDIR})
  install(FILES ${PROJECT_BINARY_DIR}/cmake/nystreamConfig.cmake ${PROJECT_BINARY_DIR}/nystreamConfigVersion.cmake
    DESTINATION ${NYS_INSTALL_CMAKEDIR} COMPONENT kit)
  # The guide, <datadir>/doc/nystream: the README, its generated tables of
  # status codes and attributes and the runtime's concurrency notes, in the
  # same places relative to each other as in the sources, so that the
  # README's links hold.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/STATUS_AND_ATTRIBUTES.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT kit)
  install(FILES ${PROJECT_SOURCE_DIR}/nyrt/CONCURRENCY.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/nyrt COMPONENT kit)
  foreach(component platform kit)
    get_property(targets GLOBAL PROPERTY NYS_EXPORTED_${component})
    if(targets)
      install(EXPORT nystream_${component} NAMESPACE nystream:: DESTINATION ${NYS_INSTALL_CMAKEDIR}
        FILE nystream_${component}Targets.cmake COMPONENT ${component})
    endif()
  endforeach()
endfunction()
