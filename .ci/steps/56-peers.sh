#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Peers on the example service's PID file, as root in the test sandbox:
# Debian's and busybox's start-stop-daemon, the init script through each,
# and libdaemon (tests/peers/run). A peer skips, saying why, only where its
# package cannot be installed. On 2026-12-25 under taskset -c 0,1: about 4 s,
# 1.5 s of it the init script per applet (mostly the second a service that
# ignores SIGTERM is given before SIGKILL); installing busybox and
# libdaemon-dev adds about 7 s.
. "$(dirname "$0")/../lib.sh"
peers_t0=$(date +%s)
for peers_pkg in dpkg busybox libdaemon-dev pkg-config; do
	need "$peers_pkg" || echo "56-peers: $peers_pkg cannot be installed here"
done
peers_rc=0
tests/peers/run build || peers_rc=$?
case $peers_rc in
0) echo "56-peers: passed in $(($(date +%s) - peers_t0)) s" ;;
77) echo "56-peers: skipped after $(($(date +%s) - peers_t0)) s" ;;
*) echo "56-peers: failed (exit $peers_rc)" >&2; exit 1 ;;
esac
