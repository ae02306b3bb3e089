#!/bin/sh
# Builds the libFuzzer targets with clang, apart from the main (g++) build:
# the library's sources and each target, with ASan and UBSan.
# Usage: tests/fuzz/build.sh [BUILD_DIR]   (default build-fuzz)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-$root/build-fuzz}
mkdir -p "$out"
cxx=${CXX_FUZZ:-clang++-14}
flags="-std=c++20 -g -O1 -fno-exceptions -fno-rtti -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I$root/include -I$root/src"
for target in pidfile names; do
	$cxx $flags "$root"/src/*/*.cpp "$root/tests/fuzz/fuzz_$target.cpp" -o "$out/fuzz_$target"
done
echo "built: $out/fuzz_pidfile $out/fuzz_names"
