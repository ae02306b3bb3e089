#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The example's unit under a real systemd: a fresh minbase Debian root,
# booted with systemd-nspawn, drives start, status, a second start, stop,
# reload, restart and a kill -9 (.ci/systemd/check-unit). It skips, saying
# why, only where the container cannot start.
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
