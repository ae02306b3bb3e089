#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmark builds (it is run by hand: cmake --workflow --preset bench),
# and its hand-made detach still makes kvor_daemon's system calls, in the
# same order (bench/syscalls.sh under strace, one detach of each). About 7 s
# from a fresh tree under taskset -c 0,1 (2027-01-02), 0.5 s of it strace.
. "$(dirname "$0")/../lib.sh"
need libbenchmark-dev strace
cmake --preset bench
cmake --build --preset bench --target kvor_bench
cmake --build --preset bench --target bench-syscalls
