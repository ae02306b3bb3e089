#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmark builds (it is run by hand: cmake --workflow --preset bench).
. "$(dirname "$0")/../lib.sh"
need libbenchmark-dev
cmake --preset bench
cmake --build --preset bench --target kvor_bench
