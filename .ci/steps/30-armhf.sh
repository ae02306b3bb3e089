#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The armhf build: cross-compiled, its whole test suite run under qemu-arm in
# the same sandbox, then the footprint of both libraries (figures to watch,
# not a bound: docs/hacking.md).
. "$(dirname "$0")/../lib.sh"
need g++-arm-linux-gnueabihf qemu-user file

armhf_start=$SECONDS
cmake --workflow --preset armhf
echo
echo "== armhf: $(junit_summary build-armhf/junit.xml) ($((SECONDS - armhf_start)) s)"

armhf_file=$(file -bL build-armhf/libkvor.so)
echo "== armhf library: $armhf_file"
case $armhf_file in
"ELF 32-bit LSB shared object, ARM, EABI5"*) ;;
*) echo "== armhf library is not an ARM EABI5 shared object" >&2; exit 1 ;;
esac

echo "== footprint"
cmake --build build --target footprint | grep -v '^\[\|^gmake\|^make'
cmake --build build-armhf --target footprint | grep -v '^\[\|^gmake\|^make'
