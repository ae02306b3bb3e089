# SPDX-License-Identifier: MIT
# kvor_warnings: the warnings of the project's own targets, each of which
# links it; third-party code (googletest) never does. They fail the build
# only with KVOR_WERROR, which the CI presets set: a user's or a
# distribution's compiler may warn where ours does not.
add_library(kvor_warnings INTERFACE)
target_compile_options(kvor_warnings INTERFACE -Wall -Wextra $<$<BOOL:${KVOR_WERROR}>:-Werror>)

# The sanitizers instrument everything built after this file, the tests
# included, so that every frame of a report is checked code.
if(KVOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
