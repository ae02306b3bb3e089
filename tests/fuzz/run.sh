#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs each fuzz target for SECONDS (default 60) inside the test sandbox, the
# two side by side, starting from the corpus kept in the repository. New
# inputs go to a copy in the sandbox's /tmp; a crash prints its input.
# BUILD_DIR is a tree configured with KVOR_BUILD_FUZZERS, the fuzz preset's.
# Usage: tests/fuzz/run.sh [BUILD_DIR] [SECONDS]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$(cd "${1:-$root/build-fuzz}" && pwd)/tests/fuzz
seconds=${2:-60}
cd "$root"
for target in pidfile names; do
	[ -x "$out/fuzz_$target" ] || { echo "run.sh: no $out/fuzz_$target; build it: cmake --workflow --preset fuzz" >&2; exit 1; }
done
status=0
pids=
for target in pidfile names; do
	tests/sandbox/kvor-sandbox sh -c '
		mkdir -p /tmp/corpus && cp tests/fuzz/corpus/'$target'/* /tmp/corpus/
		exec "$0" /tmp/corpus -max_total_time='$seconds' -artifact_prefix=/tmp/ \
			-print_final_stats=1' "$out/fuzz_$target" \
		>"$out/fuzz_$target.log" 2>&1 &
	pids="$pids $!"
done
for p in $pids; do
	wait "$p" || status=1
done
for target in pidfile names; do
	log="$out/fuzz_$target.log"
	runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
	echo "fuzz_$target: ${runs:-?} inputs in ${seconds} s"
	if grep -q -e 'ERROR: libFuzzer' -e 'ERROR: AddressSanitizer' -e 'runtime error' -e '^==[0-9]*== ERROR' "$log"; then
		status=1
		grep -A40 -e 'ERROR' "$log" | head -60
	fi
done
exit $status
