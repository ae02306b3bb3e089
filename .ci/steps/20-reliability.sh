#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Reliability. The fault-injection, hostile-input, race and leak tests ran
# with the suite above (build/); this prints their figures, then runs the
# suite under ASan and UBSan, valgrind memcheck on the end-to-end tests and
# each fuzz target for a minute. About 6 minutes on 2 cores.
. "$(dirname "$0")/../lib.sh"
need valgrind clang-14 libclang-rt-14-dev
rel_start=$(date +%s)
# Read before any other ctest call rewrites LastTest.log.
rel_figures=$(grep -h -o -e 'leaks: .*' -e 'start race: .*' build/Testing/Temporary/LastTest.log || true)
echo "fault paths injected: $(ctest --test-dir build -N -L faults | sed -n 's/^Total Tests: //p')" \
	"(one fault-injection case each, every case checks that its fault landed)"
echo "hostile inputs tried: $(ctest --test-dir build -N -R '^Hostile/' | sed -n 's/^Total Tests: //p')"
echo "$rel_figures"

step "sanitizer run: cmake --workflow --preset sanitize"
cmake --workflow --preset sanitize

step "valgrind memcheck on the end-to-end and leak tests"
rel_bins=tests/leaks/test_leaks
[ -x build/tests/frame/test_entry ] && rel_bins="tests/frame/test_entry $rel_bins"
tests/leaks/valgrind-run build $rel_bins

step "fuzzing, 60 s per target"
cmake --workflow --preset fuzz >build-fuzz.log 2>&1 || { cat build-fuzz.log; exit 1; }
tests/fuzz/run.sh build-fuzz 60
echo "reliability step: $(( $(date +%s) - rel_start )) s"
