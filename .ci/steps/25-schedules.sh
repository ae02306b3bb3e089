#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every ordering of each pair of lifecycle requests with up to its bound of
# preemptions (tests/sched/run, kvor-sched under ptrace), natively, the
# pairs in parallel. The schedules that ever broke an invariant are replayed
# by the suite itself (ctest -L sched). A schedule that breaks an invariant
# fails the step with its replay command. On 2027-01-02 under taskset -c 0,1:
# 7,957 schedules in 76 s; the same as Linux 4.9 answers (KVOR_KERNEL=4.9
# tests/sched/run build, 10,373 schedules in 123 s) is left to a run by hand.
. "$(dirname "$0")/../lib.sh"
sched_t0=$SECONDS
sched_rc=0
tests/sched/run build || sched_rc=$?
case $sched_rc in
0) echo "25-schedules: every schedule held, in $((SECONDS - sched_t0)) s" ;;
77) echo "25-schedules: skipped after $((SECONDS - sched_t0)) s" ;;
*) echo "25-schedules: a schedule broke an invariant (exit $sched_rc); replay it with the line above" >&2; exit 1 ;;
esac
