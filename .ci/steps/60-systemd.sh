#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The example's unit under a real systemd: a fresh minbase Debian root,
# booted with systemd-nspawn, drives start, status, a second start, stop,
# reload, restart and a kill -9 (.ci/systemd/check-unit), then the unit for
# a service user and a naive Type=forking unit (user-unit-test.sh,
# naive-test.sh beside it). It skips, saying why, only where the container
# cannot start. On 2026-12-24 under taskset -c 0,1, lightly loaded: about
# 14 s, 12 of them building the root file system (up to a minute while
# other builds shared the cores), 0.2 s the boot, 0.5 s each unit's checks;
# installing systemd-container and mmdebstrap adds about 4 s.
. "$(dirname "$0")/../lib.sh"
need systemd-container mmdebstrap
systemd_from=${KVOR_SYSTEMD_FROM:-build}
systemd_t0=$(date +%s)
systemd_rc=0
bash .ci/systemd/check-unit "$systemd_from" || systemd_rc=$?
case $systemd_rc in
0) echo "60-systemd: passed in $(($(date +%s) - systemd_t0)) s" ;;
77) echo "60-systemd: skipped after $(($(date +%s) - systemd_t0)) s" ;;
*) echo "60-systemd: failed (exit $systemd_rc)" >&2; exit 1 ;;
esac
