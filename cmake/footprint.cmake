# SPDX-License-Identifier: MIT
# `footprint`: prints the size of this build tree's libkvor.so and what it
# links against, with the binutils of the target (the cross ones on armhf).
string(REGEX REPLACE "readelf$" "size" kvor_size_guess "${CMAKE_READELF}")
find_program(KVOR_SIZE NAMES ${kvor_size_guess} size)

# The armhf library is the one that ships on small boards; keep it in budget.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(kvor_budget_default 8192)
else()
  set(kvor_budget_default "")
endif()
set(KVOR_FOOTPRINT_BUDGET "${kvor_budget_default}" CACHE STRING
  "Upper bound for text+data of libkvor.so in bytes; empty for none")

add_custom_target(footprint
  COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/footprint.sh $<TARGET_FILE:kvor>
          ${KVOR_SIZE} ${CMAKE_READELF} ${CMAKE_STRIP} ${KVOR_FOOTPRINT_BUDGET}
  DEPENDS kvor
  VERBATIM)
