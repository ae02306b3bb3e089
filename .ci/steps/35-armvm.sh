#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The armhf build (30-armhf.sh) on a real 32-bit ARM kernel: Debian's armhf
# kernel in a full-system emulated machine (.ci/armvm), the whole suite as
# root with nothing skipped (the seccomp cases and the subreaper included),
# again as Linux 4.9 and 5.4 would answer (on armhf 5.1 brought the
# 64-bit-time calls), then the example service's start, status and stop.
# The guest is built once per machine into the cache, about 4 minutes on 2
# cores.
. "$(dirname "$0")/../lib.sh"
armvm_step_start=$SECONDS

armvm_setup_start=$SECONDS
.ci/armvm/setup >/dev/null
echo "== armhf guest ready ($((SECONDS - armvm_setup_start)) s)"

armvm_run_start=$SECONDS
.ci/armvm/run -t 2700 sh .ci/armvm/suite build-armvm 4.9 5.4
echo "== armhf suites and example on the ARM kernel: $((SECONDS - armvm_run_start)) s; whole step: $((SECONDS - armvm_step_start)) s"
