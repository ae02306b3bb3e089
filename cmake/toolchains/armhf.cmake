# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM, hard-float (Debian's armhf, gcc-arm-linux-gnueabihf).
# Tests run under qemu-arm with the armhf libraries as its root, or, with
# KVOR_ARMHF_QEMU_USER off, as they are: on an ARM kernel (.ci/armvm).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KVOR_ARMHF_TRIPLE arm-linux-gnueabihf)
set(KVOR_ARMHF_ROOT /usr/${KVOR_ARMHF_TRIPLE})

set(CMAKE_C_COMPILER ${KVOR_ARMHF_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KVOR_ARMHF_TRIPLE}-g++)

# Headers and libraries from the armhf tree only; programs from the host.
# Debian's multiarch packages for armhf (libseccomp-dev:armhf) live under /
# with the triplet in the library path, which the cross compiler searches too.
set(CMAKE_LIBRARY_ARCHITECTURE ${KVOR_ARMHF_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${KVOR_ARMHF_ROOT} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The cross readelf, so that the link checks read ARM objects.
find_program(CMAKE_READELF ${KVOR_ARMHF_TRIPLE}-readelf REQUIRED)

# The board has little room: drop whatever the link leaves unreferenced.
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,--gc-sections")

set(KVOR_ARMHF_QEMU_USER ON CACHE BOOL "Run the armhf tests under qemu-arm (off: they run on an ARM kernel)")
if(NOT KVOR_ARMHF_QEMU_USER)
  return()
endif()

# qemu-arm finds the dynamic loader and libc under the armhf tree (-L).
# KVOR_EMULATOR, set inside the emulated process only, tells a test that it
# runs under qemu-user and how to start another armhf program: the kernel
# cannot exec one itself unless binfmt_misc is set up, which CI cannot rely on.
# LD_LIBRARY_PATH=/lib, the armhf tree's lib/ under -L, comes before the
# loader's cache: where Debian's libc6:armhf is installed too, the host's
# ld.so.cache would send it to /lib/arm-linux-gnueabihf and pair the cross
# tree's loader with another build of libc, which crashes in fork.
set(KVOR_ARMHF_QEMU qemu-arm -L ${KVOR_ARMHF_ROOT} -E LD_LIBRARY_PATH=/lib)
string(JOIN " " KVOR_ARMHF_QEMU_LINE ${KVOR_ARMHF_QEMU})
set(CMAKE_CROSSCOMPILING_EMULATOR
  qemu-arm -E "KVOR_EMULATOR=${KVOR_ARMHF_QEMU_LINE}" -E LD_LIBRARY_PATH=/lib -L ${KVOR_ARMHF_ROOT})
