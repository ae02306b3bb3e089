#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs inside the container after unit-test.sh, under a real systemd as
# PID 1: the example's unit for a service user, made from the installed unit
# the way its comments say (User= and Group= uncommented, "--user exampled
# --group exampled" added to ExecStart=), through start, a second start,
# reload, stop, restart and "exampled stop" run by hand as root.
set -euo pipefail
me=user-unit-test
unit=exampled.service
installed=/usr/local/lib/systemd/system/$unit
file=/etc/systemd/system/$unit
pid_file=/run/exampled/exampled.pid
exampled=/usr/local/bin/exampled
. "$(dirname "$0")/unit-lib.sh"
# ids PID: the real, effective, saved and file-system user and group ids.
ids() { awk '/^Uid:|^Gid:/ { $1 = ""; printf "%s;", $0 }' "/proc/$1/status"; }
runs_as_service_user() { [ "$(ids "$1")" = "$want_ids" ]; }

id exampled >/dev/null 2>&1 ||
	useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin exampled
uid=$(id -u exampled) gid=$(id -g exampled)
want_ids=" $uid $uid $uid $uid; $gid $gid $gid $gid;"

sed -e 's/^#User=exampled$/User=exampled/' -e 's/^#Group=exampled$/Group=exampled/' \
	-e 's|^\(ExecStart=[^ ]*/exampled start\) |\1 --user exampled --group exampled |' "$installed" >"$file"
[ "$(diff "$installed" "$file" | grep -c '^>')" -eq 3 ] &&
	grep -qx 'ExecStart=/usr/local/bin/exampled start --user exampled --group exampled --umask 027' "$file" ||
	fail "the unit's recipe did not apply: $(diff "$installed" "$file")"
systemctl daemon-reload
warnings=$(systemd-analyze verify "$file" 2>&1 >/dev/null) || fail "systemd-analyze verify failed: $warnings"
[ -z "$warnings" ] || fail "systemd-analyze verify warns: $warnings"
say "the unit as its comments say: User=, Group=, --user and --group; verify: no warnings"

start_cursor=$(cursor)
systemctl start "$unit"
[ "$(prop ActiveState)" = active ] || fail "not active after start"
main=$(prop MainPID)
main_is_pid_file || fail "MainPID $main, PID file: $(cat $pid_file 2>&1)"
runs_as_service_user "$main" || fail "MainPID $main runs with ids $(ids "$main")"
[ "$(stat -c %U:%G /run/exampled)" = exampled:exampled ] &&
	[ "$(stat -c %U:%G $pid_file)" = exampled:exampled ] ||
	fail "run directory $(stat -c %U:%G /run/exampled), PID file $(stat -c %U:%G $pid_file)"
[ "$($exampled status)" = "exampled is running, PID $main" ] || fail "exampled status disagrees"
say "start: active, MainPID $main is the PID file's and runs as exampled; directory and file are exampled's"

systemctl start "$unit"
refused=0
by_hand=$($exampled start 2>&1) || refused=$?
[ "$refused" -eq 1 ] && [ "$by_hand" = "exampled: Can't start daemon. Already running." ] ||
	fail "exampled start by hand was not refused (exit $refused): $by_hand"
[ "$(prop MainPID)" = "$main" ] && main_is_pid_file || fail "a second start touched the service"
say "second start: no-op; by hand as root: refused"

reload_cursor=$(cursor)
systemctl reload "$unit"
saw_reload() { journal_since "$reload_cursor" | grep -qx 'SIGHUP: nothing to reload'; }
wait_for 5 saw_reload || fail "reload did not reach the service"
[ "$(prop MainPID)" = "$main" ] || fail "reload replaced the service"
say "reload: SIGHUP handled"

stop_cursor=$(cursor)
systemctl stop "$unit"
[ "$(prop ActiveState)" = inactive ] && [ "$(prop Result)" = success ] ||
	fail "after stop: $(prop ActiveState), Result $(prop Result)"
journal=$(journal_since "$stop_cursor")
grep -qx 'stopping on signal' <<<"$journal" || fail "the service did not end through its SIGTERM path: $journal"
[ ! -e $pid_file ] && [ ! -e /run/exampled ] || fail "PID file or run directory left after stop"
! kill -0 "$main" 2>/dev/null || fail "process $main outlived the stop"
say "stop: inactive, Result=success, PID file and run directory gone"

systemctl restart "$unit"
first=$(prop MainPID)
systemctl restart "$unit"
second=$(prop MainPID)
[ "$(prop ActiveState)" = active ] && [ "$second" != "$first" ] && main_is_pid_file &&
	runs_as_service_user "$second" || fail "restart: MainPID $first then $second"
say "restart (twice): active, new MainPID $second, exampled's"

$exampled stop || fail "exampled stop by hand as root failed"
# The stop returns once the process has exited; systemd reaps it a moment later.
gone() { ! kill -0 "$second" 2>/dev/null; }
wait_for 5 gone && [ ! -e $pid_file ] || fail "exampled stop left $second or its file"
wait_for 5 test "$(prop ActiveState)" = failed || fail "after exampled stop: $(prop ActiveState)"
[ "$(prop Result)" = signal ] || fail "after exampled stop: Result $(prop Result)"
systemctl reset-failed "$unit"
say "exampled stop by hand as root: process and PID file gone; the unit failed, Result=signal"

journal=$(journal_since "$start_cursor")
grep -qx 'Sucessfully started' <<<"$journal" || fail "the library's lines did not reach the journal: $journal"

# The control: the old recipe, a root unit that hands the directory over
# in ExecStartPre=, fails, since systemd gives the directory back to the
# unit's user (root) before ExecStart=.
sed -e 's|^\(ExecStart=[^ ]*/exampled start\) |\1 --user exampled --group exampled |' \
	-e 's|^ExecStart=|ExecStartPre=+/bin/chown exampled:exampled /run/exampled\nExecStart=|' "$installed" >"$file"
systemctl daemon-reload
control_cursor=$(cursor)
! systemctl start "$unit" 2>/dev/null || fail "the chown recipe started"
journal=$(journal_since "$control_cursor")
grep -q "Cant create pid file /var/run/exampled/exampled.pid. Permission denied" <<<"$journal" ||
	fail "the chown recipe failed otherwise: $journal"
systemctl reset-failed "$unit"
say "control: the chown recipe without User= fails: Permission denied"

rm "$file"
systemctl daemon-reload
say "passed"
