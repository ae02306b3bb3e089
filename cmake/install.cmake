# SPDX-License-Identifier: MIT
# Installation: the shared library with its SONAME links, the header, a
# pkg-config file, a CMake package exporting kvor::kvor and the man pages.
# kvor_objects and kvor_static stay in the build tree; so does the example.

# On Debian and its derivatives the library goes to the multiarch directory
# (lib/x86_64-linux-gnu, lib/arm-linux-gnueabihf) whatever the prefix:
# GNUInstallDirs picks it for a configure-time prefix of /usr only, which a
# later `cmake --install --prefix /usr` or a DESTDIR install would miss.
# /usr/local/lib/TRIPLE is on Debian's loader and pkg-config paths too.
# -DCMAKE_INSTALL_LIBDIR=... sets another.
if(CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CMAKE_INSTALL_LIBDIR AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KVOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvor)

install(TARGETS kvor EXPORT kvorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Runtime
    NAMELINK_COMPONENT Development)
install(FILES include/kvor.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

# CMake package, relocatable: find_package(kvor 1) accepts any 1.x.
install(EXPORT kvorTargets NAMESPACE kvor::
  DESTINATION ${KVOR_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(cmake/kvorConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kvorConfig.cmake
  INSTALL_DESTINATION ${KVOR_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kvorConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/kvorConfig.cmake
  ${PROJECT_BINARY_DIR}/kvorConfigVersion.cmake
  DESTINATION ${KVOR_CMAKE_DIR} COMPONENT Development)

# pkg-config: written at install time straight into the destination, so
# that `cmake --install --prefix P` records P and not the prefix the tree was
# configured with, and the build tree stays untouched (it may be read-only).
install(CODE "
  include([==[${PROJECT_SOURCE_DIR}/cmake/pkgconfig.cmake]==])
  kvor_write_pkgconfig([==[${PROJECT_SOURCE_DIR}/cmake/kvor.pc.in]==]
    [==[${CMAKE_INSTALL_LIBDIR}]==] [==[${CMAKE_INSTALL_INCLUDEDIR}]==]
    [==[${PROJECT_DESCRIPTION}]==] [==[${PROJECT_VERSION}]==])
" COMPONENT Development)

set(KVOR_MAN_PAGES
  man/kvor.3
  man/kvor_daemon.3
  man/kvor_create_pid_file.3
  man/kvor_set_uid_gid.3
  man/kvor_translated_error.3
  man/dbg_daemon_status.3)
install(FILES ${KVOR_MAN_PAGES}
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT Development)
