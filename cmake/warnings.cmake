# Warnings for the project's own targets: everything added after this file,
# googletest excepted (cmake/googletest.cmake comes first). They fail the
# build only with KVOR_WERROR, which the CI presets set: a user's or a
# distribution's compiler may warn where ours does not.
add_compile_options(-Wall -Wextra)
if(KVOR_WERROR)
  add_compile_options(-Werror)
endif()
if(KVOR_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
