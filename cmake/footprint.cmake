# SPDX-License-Identifier: MIT
# `footprint`: prints the size of this build tree's libkvor.so and what it
# links against, with the binutils of the target (the cross ones on armhf).
# A figure to watch from release to release (docs/hacking.md), not a bound.
string(REGEX REPLACE "readelf$" "size" kvor_size_guess "${CMAKE_READELF}")
find_program(KVOR_SIZE NAMES ${kvor_size_guess} size)

add_custom_target(footprint
  COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/footprint.sh $<TARGET_FILE:kvor>
          ${KVOR_SIZE} ${CMAKE_READELF} ${CMAKE_STRIP}
  DEPENDS kvor
  VERBATIM)
