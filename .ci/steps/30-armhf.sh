#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The armhf cross build that the ARM guest's step runs (35-armvm.sh), checked
# to be 32-bit ARM, then the footprint of both libraries (figures to watch,
# not a bound: docs/hacking.md). The suite under qemu-user on this host's
# kernel (./run-tests armhf) is left to developers: the guest runs it on an
# ARM kernel, three times.
. "$(dirname "$0")/../lib.sh"
need g++-arm-linux-gnueabihf file
need_arch armhf
need libseccomp-dev:armhf

armhf_start=$SECONDS
cmake --workflow --preset armvm | grep -v '^\[\|^gmake\|^make' || { echo "== armhf build failed" >&2; exit 1; }
grep -q 'libseccomp.so' build-armvm/CMakeCache.txt || { echo "== the armhf build lacks libseccomp" >&2; exit 1; }
echo "== armhf build: $((SECONDS - armhf_start)) s"

armhf_file=$(file -bL build-armvm/libkvor.so)
echo "== armhf library: $armhf_file"
case $armhf_file in
"ELF 32-bit LSB shared object, ARM, EABI5"*) ;;
*) echo "== armhf library is not an ARM EABI5 shared object" >&2; exit 1 ;;
esac

echo "== footprint"
cmake --build build --target footprint | grep -v '^\[\|^gmake\|^make'
cmake --build build-armvm --target footprint | grep -v '^\[\|^gmake\|^make'
