# Helpers that give every package the same shape: one static library dovrik_<name> whose links name
# exactly the packages it may use, and one test program per package labelled with the package name.

# -Wno-restrict: g++ 12 at -O3 reports string concatenation as overlapping memcpy (a known false
# positive), which would fail optimized builds. -Werror only where DOVRIK_WERROR asks for it: our
# scripts do, a packager's build at another optimisation level must not fail on a false positive.
set(DOVRIK_WARNINGS -Wall -Wextra -Wno-missing-field-initializers -Wno-restrict)
if(DOVRIK_WERROR)
  list(APPEND DOVRIK_WARNINGS -Werror)
  # g++ 12 at -O3 also finds "may be used uninitialized" inside std::variant's storage when it
  # inlines a log line's attributes (another known false positive): in release builds still
  # shown, never fatal.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND DOVRIK_WARNINGS $<$<CONFIG:Release>:-Wno-error=maybe-uninitialized>)
  endif()
endif()

# Package names become their library targets; anything with "::" is a target of its own (imported,
# or an alias).
function(dovrik_resolve_deps out)
  set(deps "")
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "::")
      list(APPEND deps ${dep})
    else()
      list(APPEND deps dovrik_${dep})
    endif()
  endforeach()
  set(${out} ${deps} PARENT_SCOPE)
endfunction()

# The packages the launcher (src/cmd/dovrik) links are compiled with each function and object in a
# section of its own: the launcher's link keeps only the code its commands reach, and needs only the
# shared libraries that code calls (see src/cli/launcher.h).
set(DOVRIK_LAUNCHER_PACKAGES cli client config core integrity platform security urlpattern)

# dovrik_library(<name> SOURCES ... [DEPS ...])
# DEPS are package names (core, config, ...) or other targets (dovrik::fmt, PkgConfig::re2).
function(dovrik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(dovrik_${name} STATIC ${ARG_SOURCES})
  add_library(dovrik::${name} ALIAS dovrik_${name})
  target_include_directories(dovrik_${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_compile_options(dovrik_${name} PRIVATE ${DOVRIK_WARNINGS})
  if(name IN_LIST DOVRIK_LAUNCHER_PACKAGES)
    target_compile_options(dovrik_${name} PRIVATE -ffunction-sections -fdata-sections)
  endif()
  dovrik_resolve_deps(deps ${ARG_DEPS})
  target_link_libraries(dovrik_${name} PUBLIC ${deps})
endfunction()

# What every test file includes anyway, parsed once per test program instead of once per file.
set(DOVRIK_TEST_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <fstream> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <string_view> <thread> <utility> <vector>
  <fmt/format.h> <gtest/gtest.h>)

# Test programs link much faster with mold or lld than with ld.bfd (they hold the sanitizers and the
# debug information of every package they use); without either, the default linker serves.
include(CheckLinkerFlag)
set(DOVRIK_TEST_LINK_OPTIONS "")
foreach(linker mold lld)
  string(TOUPPER "${linker}" upper)
  check_linker_flag(CXX "-fuse-ld=${linker}" DOVRIK_HAVE_${upper})
  if(DOVRIK_HAVE_${upper})
    set(DOVRIK_TEST_LINK_OPTIONS "-fuse-ld=${linker}")
    break()
  endif()
endforeach()

# The precompiled header is built once, by dovrik_test_pch, and every test program reuses it (each
# build of it cost about as much as a small test file). It is compiled with the flags that matter
# to it in its users: the build's flags, fmt's and GoogleTest's definitions, and -pthread, given
# to every test program because it defines _REENTRANT, which the header depends on, while only
# some programs get it from their libraries. A user whose flags made GCC refuse the header would
# get -Winvalid-pch, which -Werror turns into an error: no test file is silently compiled without.
set(DOVRIK_TEST_COMPILE_OPTIONS -pthread)
if(DOVRIK_TESTS)
  set(dovrik_test_pch_source "${CMAKE_BINARY_DIR}/dovrik_test_pch.cc")
  file(CONFIGURE OUTPUT "${dovrik_test_pch_source}"
    CONTENT "// Owner of the test programs' precompiled header.\n")
  add_library(dovrik_test_pch OBJECT "${dovrik_test_pch_source}")
  set_target_properties(dovrik_test_pch PROPERTIES DOVRIK_UNITY OFF)
  target_compile_options(dovrik_test_pch PRIVATE ${DOVRIK_WARNINGS} ${DOVRIK_TEST_COMPILE_OPTIONS})
  target_link_libraries(dovrik_test_pch PRIVATE dovrik::fmt GTest::gtest Threads::Threads)
  target_precompile_headers(dovrik_test_pch PRIVATE ${DOVRIK_TEST_PCH_HEADERS})
endif()

# dovrik_test_program(<target>): the precompiled header and the linker of test programs.
function(dovrik_test_program target)
  target_precompile_headers(${target} REUSE_FROM dovrik_test_pch)
  target_compile_options(${target} PRIVATE ${DOVRIK_TEST_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE ${DOVRIK_TEST_LINK_OPTIONS})
endfunction()

# dovrik_tests(<package> SOURCES ... [DEPS ...] [BATCH_SIZE n]): one GoogleTest program for the
# package, each test registered with CTest under the package's label. BATCH_SIZE makes the unity
# batches of a package with heavy test files smaller than the build's (keep it a divisor of
# DOVRIK_UNITY_BATCH_SIZE: each smaller batch is then part of a larger one, so file-scope names
# that were unique stay unique).
function(dovrik_tests package)
  if(NOT DOVRIK_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "BATCH_SIZE;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  set(target dovrik_${package}_test)
  add_executable(${target} ${ARG_SOURCES})
  if(ARG_BATCH_SIZE)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${ARG_BATCH_SIZE})
  endif()
  target_compile_options(${target} PRIVATE ${DOVRIK_WARNINGS})
  dovrik_resolve_deps(deps ${package} ${ARG_DEPS})
  target_link_libraries(${target} PRIVATE ${deps} GTest::gtest GTest::gmock GTest::gtest_main)
  dovrik_test_program(${target})
  dovrik_discover_tests(${target} ${package} ${ARG_TIMEOUT})
endfunction()

# dovrik_discover_tests(<target> <label> [timeout])
# Lists the program's tests when ctest starts. Listing a sanitized program of a few hundred MB can
# take far longer than the default 5 s on a loaded machine (its pages are read from disk first),
# and a listing that times out fails every test of the run.
# A timeout given here replaces ctest's --timeout for these tests.
function(dovrik_discover_tests target label)
  set(timeout)
  if(ARGC GREATER 2)
    set(timeout TIMEOUT ${ARGV2})
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 180
    PROPERTIES LABELS ${label} ENVIRONMENT "DOVRIK_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${timeout})
endfunction()

# dovrik_executable(<target> SOURCES ... DEPS ...)
# Test builds (all but Release) link with the test programs' linker too: the programs and the test
# helpers are as large as the test programs; release builds keep the default linker.
function(dovrik_executable target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${DOVRIK_WARNINGS})
  target_link_options(${target} PRIVATE $<$<NOT:$<CONFIG:Release>>:${DOVRIK_TEST_LINK_OPTIONS}>)
  dovrik_resolve_deps(deps ${ARG_DEPS})
  target_link_libraries(${target} PRIVATE ${deps})
endfunction()

# dovrik_package(<name> [DEPS ...] [TEST_DEPS ...] [TEST_BATCH_SIZE n] [TEST_TIMEOUT s])
# The usual package: every *.cc of the folder (and of its internal/ folder) goes into the library,
# every *_test.cc and *_testing.cc (fakes and helpers only tests use) into the package's test
# program. Files are found anew at each build, so several
# people can add files to one package without touching its CMakeLists.txt.
function(dovrik_package name)
  cmake_parse_arguments(ARG "" "TEST_BATCH_SIZE;TEST_TIMEOUT" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cc" "${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cc")
  set(tests ${sources})
  list(FILTER sources EXCLUDE REGEX "_test(ing)?\\.cc$")
  list(FILTER tests INCLUDE REGEX "_test(ing)?\\.cc$")
  dovrik_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  if(tests)
    dovrik_tests(${name} SOURCES ${tests} DEPS ${ARG_TEST_DEPS} BATCH_SIZE ${ARG_TEST_BATCH_SIZE}
      TIMEOUT ${ARG_TEST_TIMEOUT})
  endif()
endfunction()
