#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every ordering of each pair of lifecycle requests with up to its bound of
# preemptions (tests/sched/run, kvor-sched under ptrace), natively, the
# pairs in parallel. The schedules that ever broke an invariant are replayed
# by the suite itself (ctest -L sched). About 80 s on 2 cores; the same as
# Linux 4.9 answers (KVOR_KERNEL=4.9 tests/sched/run build) takes 2 minutes
# more and is left to a run by hand.
. "$(dirname "$0")/../lib.sh"
sched_t0=$SECONDS
sched_rc=0
tests/sched/run build || sched_rc=$?
case $sched_rc in
0) echo "25-schedules: every schedule held, in $((SECONDS - sched_t0)) s" ;;
77) echo "25-schedules: skipped after $((SECONDS - sched_t0)) s" ;;
*) echo "25-schedules: a schedule broke an invariant (exit $sched_rc); replay it with the line above" >&2; exit 1 ;;
esac
