#!/bin/sh
# SPDX-License-Identifier: MIT
# examples/exampled.init driven as an init system would, with whichever
# start-stop-daemon the sandbox put in place (and busybox's shell with
# busybox's applet): every action's LSB exit code,
# and what it did to the service, its PID file and its run directory.
# Runs in tests/peers/sandbox. Usage: init-test.sh INIT_SCRIPT
set -eu
me="init-test ($PEER_FLAVOUR)"
. "$(dirname "$0")/lib.sh"
. /etc/default/exampled
init=$1
# On a busybox system the script runs under busybox's own shell.
case $PEER_FLAVOUR in
busybox) action() { busybox sh "$init" "$@"; } ;;
*) action() { sh "$init" "$@"; } ;;
esac
current() { cat "$pid_file"; }
runs_as_svc() { [ "$(real_uid "$1" 2>/dev/null)" = 4101 ]; }
one_running() { [ "$(count_running "$DAEMON")" -eq 1 ] || fail "$(count_running "$DAEMON") instances run"; }

rm -rf "$run_dir"
expect 3 action status
expect 0 action stop
expect 2 action bogus
say "not running: status 3, stop 0; unknown action 2"

expect 0 action start
pid=$(current)
alive "$pid" || fail "start: process $pid not running"
[ "$(owner "$run_dir")" = svc ] && [ "$(owner "$pid_file")" = svc ] &&
	[ "$(real_uid "$pid")" = 4101 ] || fail "start: not svc's: $(ls -ln "$run_dir")"
expect 0 action status
[ "$out" = "exampled is running, PID $pid" ] || fail "status: $out"
expect 0 action start
[ "$(current)" = "$pid" ] && one_running || fail "a second start replaced the service"
say "start 0 (the run directory made svc's, the daemon svc's), status 0, start again 0 and a no-op"

for act in restart force-reload; do
	expect 0 action "$act"
	new=$(current)
	[ "$new" != "$pid" ] && alive "$new" && gone "$pid" && one_running ||
		fail "$act: old $pid, new $new"
	pid=$new
done
say "restart and force-reload 0: the old instance gone before the new one started"

expect 0 action stop
gone "$pid" && [ ! -e "$pid_file" ] || fail "stop left process $pid or its file"
expect 3 action status
say "stop 0: process and PID file gone; status 3"

expect 0 action start
pid=$(current)
kill -KILL "$pid"
wait_for 30 gone "$pid" || fail "SIGKILL did not end $pid"
expect 1 action status
expect 0 action start
[ "$(current)" != "$pid" ] && alive "$(current)" || fail "no start over a stale file"
expect 0 action stop
say "after SIGKILL: status 1 (the file remains); start 0 over it, stop 0"

# An id that now belongs to another user's process is not the service's.
sleep 600 &
stranger=$!
echo "$stranger" >"$pid_file"
chown svc:svc "$pid_file"
expect 1 action status
expect 0 action stop
alive "$stranger" || fail "stop signalled another user's process"
{ kill "$stranger"; wait "$stranger"; } 2>/dev/null || :
say "a recorded id of another user's live process: status 1, stop 0 and it is left alone"

echo garbage >"$pid_file"
chown svc:svc "$pid_file"
expect 4 action status
expect 0 action start
expect 0 action stop
say "a file without an id: status 4; start 0 over it, stop 0"

mkdir "$pid_file"
expect 1 action start
case $out in *"start failed"*) ;; *) fail "start failure not told: $out" ;; esac
expect 4 action status
rmdir "$pid_file"
say "a start that fails (a directory at the PID file's path): 1, and says so"

# A missing binary: start-stop-daemon's complaint would be all there is,
# and syslog holds nothing, so the script names the path itself.
PEER_DAEMON=/nonexistent/exampled expect 1 action start
case $out in *"start failed: /nonexistent/exampled is not an executable file"*) ;; *) fail "a missing binary: $out" ;; esac
[ ! -e "$pid_file" ] || fail "a start without its binary left a PID file"
say "a start without its binary: 1, and names the path"

# A start command that reports success although no daemon runs.
PEER_DAEMON=/bin/true expect 1 action start
case $out in *"names no running instance"*) ;; *) fail "a start without a daemon: $out" ;; esac
say "a start command that exits 0 but leaves no daemon: 1"

# A service that ignores SIGTERM is killed once the timeout has passed.
setpriv --reuid=svc --regid=svc --clear-groups sh -c 'trap "" TERM; exec sleep 600' &
stubborn=$!
wait_for 30 runs_as_svc "$stubborn" || fail "no stubborn process"
echo "$stubborn" >"$pid_file"
chown svc:svc "$pid_file"
expect 0 action status
PEER_STOP_TIMEOUT=1 expect 0 action stop
gone "$stubborn" && [ ! -e "$pid_file" ] || fail "stop left the stubborn $stubborn or its file"
wait "$stubborn" || :
say "a service that ignores SIGTERM: stop 0 after the timeout, killed, its file removed"
say passed
