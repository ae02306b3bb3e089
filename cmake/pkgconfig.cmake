# SPDX-License-Identifier: MIT
# kvor_write_pkgconfig(TEMPLATE LIBDIR INCLUDEDIR DESCRIPTION VERSION): run at
# install time, writes kvor.pc under $DESTDIR for the install's own prefix.
# Relative directories are written relative to ${prefix}, so the file stays
# right wherever the tree is installed.
function(kvor_write_pkgconfig template libdir includedir description version)
  get_filename_component(KVOR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
  foreach(kind libdir includedir)
    if(IS_ABSOLUTE "${${kind}}")
      set(pc_${kind} "${${kind}}")
    else()
      set(pc_${kind} "\${prefix}/${${kind}}")
    endif()
  endforeach()
  set(KVOR_PC_LIBDIR "${pc_libdir}")
  set(KVOR_PC_INCLUDEDIR "${pc_includedir}")
  set(PROJECT_DESCRIPTION "${description}")
  set(PROJECT_VERSION "${version}")
  if(IS_ABSOLUTE "${libdir}")
    set(pc "$ENV{DESTDIR}${libdir}/pkgconfig/kvor.pc")
  else()
    set(pc "$ENV{DESTDIR}${KVOR_PC_PREFIX}/${libdir}/pkgconfig/kvor.pc")
  endif()
  message(STATUS "Installing: ${pc}")
  configure_file("${template}" "${pc}" @ONLY)
  set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${pc}" PARENT_SCOPE)
endfunction()
