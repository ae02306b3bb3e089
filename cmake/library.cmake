# SPDX-License-Identifier: MIT
# libkvor: the same objects become the shared library and, for tests that
# reach the internals, a static archive.
set(KVOR_SOURCES
  src/frame/state.cpp
  src/frame/errors.cpp
  src/frame/log.cpp
  src/frame/retry.cpp
  src/frame/pidfd.cpp
  src/frame/statx.cpp
  src/frame/openat2.cpp
  src/frame/daemon.cpp
  src/pidfile/path.cpp
  src/pidfile/lock.cpp
  src/pidfile/create.cpp
  src/pidfile/record.cpp
  src/pidfile/read.cpp
  src/pidfile/remove.cpp
  src/pidfile/open.cpp
  src/pidfile/probe.cpp
  src/process/detach.cpp
  src/process/user.cpp
  src/process/owner.cpp
  src/process/stop.cpp
  src/process/rundir.cpp
  src/diag/status.cpp
)

# kvor_library_flags(TARGET): how the library's sources are compiled, for
# the library itself and for anything else built from its sources (fuzzers).
function(kvor_library_flags target)
  target_include_directories(${target}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
    PRIVATE ${PROJECT_SOURCE_DIR}/src)
  # Hidden unless a definition says otherwise: the five exports carry the
  # default visibility where they are defined.
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_options(${target} PRIVATE
    -fno-exceptions -fno-rtti
    -fno-threadsafe-statics)  # no local statics needing libstdc++'s guards
  target_link_libraries(${target} PRIVATE kvor_warnings)
endfunction()

add_library(kvor_objects OBJECT ${KVOR_SOURCES})
kvor_library_flags(kvor_objects)

add_library(kvor SHARED $<TARGET_OBJECTS:kvor_objects>)
add_library(kvor::kvor ALIAS kvor)  # the same name in the build tree as installed
target_include_directories(kvor PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:include>)
set(KVOR_VERSION_SCRIPT ${PROJECT_SOURCE_DIR}/src/kvor.map)
set_target_properties(kvor PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINKER_LANGUAGE C           # link with the C driver: no libstdc++ on the link line
  LINK_DEPENDS ${KVOR_VERSION_SCRIPT})
target_link_options(kvor PRIVATE
  -Wl,--version-script=${KVOR_VERSION_SCRIPT}  # export the five functions, nothing else
  -Wl,--no-undefined                           # every reference resolved at link time
  -Wl,--as-needed                              # NEEDED only what is used: libc
  -Wl,-z,relro -Wl,-z,now)

# Built only when a test needs it.
add_library(kvor_static STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:kvor_objects>)
target_include_directories(kvor_static PUBLIC
  ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
