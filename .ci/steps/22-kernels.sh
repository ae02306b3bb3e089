#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The suite ./run-tests built (build/) again as older kernels answer:
# KVOR_KERNEL=X.Y fails every system call added after Linux X.Y with
# ENOSYS, so the library's fallbacks (statx, pidfds) and glibc's own run
# for real. The profiles run at once, each from a copy of the build's CTest
# files: runs in one build directory share Testing/Temporary. About 80 s on
# 2 cores (one after another: 105 s).
. "$(dirname "$0")/../lib.sh"
kernels_start=$SECONDS
kernels="4.4 4.9 4.19 5.4"
rm -rf build-kernels
declare -A kernels_pid
for k in $kernels; do
	mkdir -p "build-kernels/$k"
	(cd build && find . -name CTestTestfile.cmake -exec cp --parents {} "../build-kernels/$k/" \;)
	KVOR_KERNEL=$k ctest --test-dir "build-kernels/$k" -j4 --output-on-failure \
		--output-junit junit.xml >"build-kernels/$k.log" 2>&1 &
	kernels_pid[$k]=$!
done
kernels_failed=
for k in $kernels; do
	wait "${kernels_pid[$k]}" || kernels_failed="$kernels_failed $k"
done
for k in $kernels; do
	step "as Linux $k: $(junit_summary "build-kernels/$k/junit.xml")"
	case " $kernels_failed " in *" $k "*) cat "build-kernels/$k.log" ;; esac
	junit_passed "build-kernels/$k/junit.xml" || kernels_failed="$kernels_failed $k"
	reasons=$(tests/skip-reasons "build-kernels/$k/Testing/Temporary/LastTest.log" "skipped as Linux $k, and why:")
	[ -z "$reasons" ] || echo "$reasons"
	# A case may skip here only for the feature this kernel lacks.
	if echo "$reasons" | grep '^  ' | grep -v '(Linux [0-9]'; then
		echo "those skipped as Linux $k without naming the kernel feature they need"
		kernels_failed="$kernels_failed $k"
	fi
done
echo "kernel profiles: $((SECONDS - kernels_start)) s"
[ -z "$kernels_failed" ] || { echo "failed as Linux:$kernels_failed"; exit 1; }
