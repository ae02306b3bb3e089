#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs inside the container, under a real systemd as PID 1: drives the
# example's unit, as installed by "cmake --install --component example",
# through start, status, a second start, stop, restart and a kill -9.
set -euo pipefail
me=unit-test
unit=exampled.service
file=/usr/local/lib/systemd/system/$unit
pid_file=/run/exampled/exampled.pid
. "$(dirname "$0")/unit-lib.sh"

# systemd-analyze verify only warns, on stderr, and still exits 0.
warnings=$(systemd-analyze verify "$file" 2>&1 >/dev/null) || fail "systemd-analyze verify failed: $warnings"
[ -z "$warnings" ] || fail "systemd-analyze verify warns: $warnings"
say "verify: no warnings"

# Enabled, so the unit stays loaded between runs and its Result= is its own,
# not the defaults of an unloaded unit.
systemctl enable --quiet "$unit"

start_cursor=$(cursor)
systemctl start "$unit"
[ "$(prop ActiveState)" = active ] || fail "not active after start"
main=$(prop MainPID)
main_is_pid_file || fail "MainPID $main, PID file: $(cat $pid_file 2>&1)"
say "start: active, MainPID $main is the PID file's"
systemctl status --no-pager "$unit" >/dev/null || fail "systemctl status exited $?"
[ "$(/usr/local/bin/exampled status)" = "exampled is running, PID $main" ] || fail "exampled status disagrees"

systemctl start "$unit"
[ "$(prop MainPID)" = "$main" ] || fail "a second systemctl start replaced the service"
refused=0
by_hand=$(/usr/local/bin/exampled start 2>&1) || refused=$?
[ "$refused" -eq 1 ] && [ "$by_hand" = "exampled: Can't start daemon. Already running." ] ||
	fail "exampled start by hand was not refused (exit $refused): $by_hand"
[ "$(prop MainPID)" = "$main" ] && main_is_pid_file || fail "a refused start touched the service"
say "second start: no-op, MainPID unchanged; by hand: refused"

systemctl reload "$unit"
wait_for 5 bash -c "journalctl --sync; journalctl -u $unit -o cat | grep -qx 'SIGHUP: nothing to reload'" ||
	fail "reload did not reach the service"
[ "$(prop MainPID)" = "$main" ] || fail "reload replaced the service"
say "reload: SIGHUP handled"

stop_cursor=$(cursor)
systemctl stop "$unit"
[ "$(prop ActiveState)" = inactive ] || fail "ActiveState $(prop ActiveState) after stop"
[ "$(prop Result)" = success ] || fail "Result $(prop Result) after stop"
journal=$(journal_since "$stop_cursor")
grep -qx 'stopping on signal' <<<"$journal" || fail "the service did not end through its SIGTERM path: $journal"
grep -q 'Deactivated successfully' <<<"$journal" || fail "journal shows no clean stop: $journal"
! grep -q 'Failed with result' <<<"$journal" || fail "journal shows a failed stop: $journal"
[ ! -e $pid_file ] && [ ! -e /run/exampled ] || fail "PID file or run directory left after stop"
! kill -0 "$main" 2>/dev/null || fail "process $main outlived the stop"
say "stop: inactive, Result=success, PID file and run directory gone"

systemctl restart "$unit"
[ "$(prop ActiveState)" = active ] || fail "not active after restart"
systemctl restart "$unit"
second=$(prop MainPID)
[ "$second" != "$main" ] && main_is_pid_file || fail "restart: MainPID $second, PID file $(cat $pid_file 2>&1)"
say "restart (twice): active, new MainPID $second is the PID file's"

kill -9 "$second"
wait_for 5 test "$(prop ActiveState)" = failed || fail "kill -9: ActiveState $(prop ActiveState)"
[ "$(prop Result)" = signal ] || fail "kill -9: Result $(prop Result)"
say "kill -9 of the main process: failed, Result=signal"
systemctl reset-failed "$unit"

# The check itself: a unit that stops through "exampled stop" (SIGKILL)
# must be seen to end failed.
mkdir -p /run/systemd/system/$unit.d
printf '[Service]\nExecStop=/usr/local/bin/exampled stop\n' >/run/systemd/system/$unit.d/stop.conf
systemctl daemon-reload
systemctl start "$unit"
systemctl stop "$unit" || :
[ "$(prop Result)" = signal ] || fail "the check missed a SIGKILL stop: Result $(prop Result)"
rm -r /run/systemd/system/$unit.d
systemctl daemon-reload
systemctl reset-failed "$unit"
say "control: ExecStop=exampled stop ends Result=signal, and the check sees it"

journal=$(journal_since "$start_cursor")
grep -qx 'Sucessfully started' <<<"$journal" && grep -q '^heartbeat ' <<<"$journal" ||
	fail "the service's syslog lines did not reach the journal: $journal"
say "journal: the library's and the service's lines arrived"
say "passed"
