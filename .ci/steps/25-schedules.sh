#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every ordering of each pair of lifecycle requests with up to its bound of
# preemptions (tests/sched/run, kvor-sched under ptrace), natively, the
# pairs in parallel; then again as Linux 4.9 answers (no pidfds, no statx:
# the stop's fallbacks). The schedules that ever broke an invariant are
# replayed by the suite itself (ctest -L sched). About 3 minutes on 2 cores.
. "$(dirname "$0")/../lib.sh"
sched_rc=0
for sched_kernel in "" 4.9; do
	sched_t0=$(date +%s)
	step "schedules${sched_kernel:+ as Linux $sched_kernel}"
	KVOR_KERNEL=$sched_kernel tests/sched/run build || sched_rc=$?
	case $sched_rc in
	0) echo "25-schedules: every schedule held${sched_kernel:+ as Linux $sched_kernel}, in $(($(date +%s) - sched_t0)) s" ;;
	77) echo "25-schedules: skipped after $(($(date +%s) - sched_t0)) s"; exit 0 ;;
	*) echo "25-schedules: a schedule broke an invariant (exit $sched_rc); replay it with the line above" >&2; exit 1 ;;
	esac
done
