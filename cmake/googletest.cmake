# SPDX-License-Identifier: MIT
# Decides whether the tests are built (KVOR_TESTS) and provides GTest::gtest:
# an installed GoogleTest package first, else Debian's sources in
# /usr/src/googletest, built here (a cross build finds no package of its own
# architecture and so builds them for the target). With KVOR_BUILD_TESTS=AUTO
# and neither, configure says so in one line and the library builds alone.
set(KVOR_TESTS OFF)
string(TOUPPER "${KVOR_BUILD_TESTS}" kvor_tests_wanted)
if(NOT kvor_tests_wanted STREQUAL "AUTO" AND NOT KVOR_BUILD_TESTS)  # OFF, NO, 0, FALSE...
  return()
endif()

set(KVOR_GTEST_SOURCE /usr/src/googletest CACHE PATH
  "GoogleTest sources, used when no installed GoogleTest package is found")

find_package(GTest QUIET)
if(TARGET GTest::gtest)
  set(kvor_gtest_from "installed package")
elseif(TARGET GTest::GTest)  # FindGTest before CMake 3.20
  add_library(GTest::gtest ALIAS GTest::GTest)
  set(kvor_gtest_from "installed package")
elseif(EXISTS ${KVOR_GTEST_SOURCE}/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${KVOR_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main)
    # Third-party code: its warnings are not ours to act on, nor to fail on,
    # and its headers are system headers to the tests.
    target_compile_options(${t} PRIVATE -w)
    set_target_properties(${t} PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
    set_property(TARGET ${t} APPEND PROPERTY INTERFACE_SYSTEM_INCLUDE_DIRECTORIES
      $<TARGET_PROPERTY:${t},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  if(NOT TARGET GTest::gtest)
    add_library(GTest::gtest ALIAS gtest)
  endif()
  set(kvor_gtest_from "sources in ${KVOR_GTEST_SOURCE}")
elseif(kvor_tests_wanted STREQUAL "AUTO")
  message(STATUS "Tests off: GoogleTest not found; install libgtest-dev to build them, or pass -DKVOR_BUILD_TESTS=OFF to skip the search")
  return()
else()
  message(FATAL_ERROR "KVOR_BUILD_TESTS=${KVOR_BUILD_TESTS} but GoogleTest is not found: install libgtest-dev "
    "(or googletest for its sources in /usr/src/googletest), or pass -DKVOR_BUILD_TESTS=OFF")
endif()
set(KVOR_TESTS ON)
message(STATUS "Tests on: GoogleTest from the ${kvor_gtest_from}")

# Every test runs inside a bubblewrap sandbox; without it the build still
# works but ctest fails each case.
find_program(KVOR_BWRAP bwrap)
if(NOT KVOR_BWRAP)
  message(WARNING "bwrap not found: the tests run inside its sandbox; install bubblewrap before running ctest")
endif()
