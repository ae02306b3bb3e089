#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Build matrix: every build type with GCC and RelWithDebInfo with clang,
# each configured from scratch in its own tree, built whole (library,
# example, tests) with warnings as errors, and its full suite run. GCC
# RelWithDebInfo is the README's test run above (build/). About 5 minutes
# on 2 cores.
. "$(dirname "$0")/../lib.sh"
need clang-14 libclang-rt-14-dev

matrix_start=$SECONDS
matrix_run() {  # NAME CMAKE-ARG...
	matrix_name=$1
	shift
	matrix_dir=build-matrix/$matrix_name
	matrix_log=build-matrix/$matrix_name.log
	matrix_t0=$SECONDS
	rm -rf "$matrix_dir"
	if ! { cmake -S . -B "$matrix_dir" -DKVOR_BUILD_TESTS=ON -DKVOR_WERROR=ON "$@" &&
		cmake --build "$matrix_dir" -j3 &&
		ctest --test-dir "$matrix_dir" -j4 --output-on-failure --no-tests=error --output-junit junit.xml; } >"$matrix_log" 2>&1; then
		tail -n 60 "$matrix_log"
		echo "== matrix: $matrix_name failed (log: $matrix_log)" >&2
		return 1
	fi
	echo "$matrix_name: $(junit_summary "$matrix_dir/junit.xml"), $((SECONDS - matrix_t0)) s"
}
mkdir -p build-matrix
matrix_run gcc-Debug -DCMAKE_BUILD_TYPE=Debug
matrix_run gcc-Release -DCMAKE_BUILD_TYPE=Release
matrix_run gcc-MinSizeRel -DCMAKE_BUILD_TYPE=MinSizeRel
CC=clang-14 CXX=clang++-14 matrix_run clang-RelWithDebInfo -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== matrix: $((SECONDS - matrix_start)) s (gcc-RelWithDebInfo: build/, the README's run above)"
