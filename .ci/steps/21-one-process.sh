#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Each test binary of the suite ./run-tests built (build/) run whole, all its
# cases in one process: every case must leave the sandbox as it found it.
# About 25 s on 2 cores (taskset -c 0,1), most of it the longest binary.
. "$(dirname "$0")/../lib.sh"
one_process_start=$SECONDS
tests/whole-binaries build 4
echo "== every test binary passes in one process ($((SECONDS - one_process_start)) s)"
