#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs inside the container after unit-test.sh: a minimal Type=forking unit
# whose program only calls kvor_daemon (.ci/systemd/naive.c). Its starts
# must leave the PID file for systemd at once, and its failing starts must
# fail the unit at once, not at TimeoutStartSec.
set -euo pipefail
dir=/run/systemd/system
pid_file=/run/naive/naive.pid
problems=()
problem() { echo "naive-test: $*" >&2; problems+=("$*"); }
say() { echo "naive-test: $*"; }
prop() { systemctl show -p "$2" --value "$1"; }
cursor() { journalctl --show-cursor -n 0 -q | sed -n 's/^-- cursor: //p'; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

unit() { # unit NAME EXTRA-LINES...: a naive unit with a 10 s start timeout
	local name=$1; shift
	{
		printf '[Service]\nType=forking\nPIDFile=%s\nTimeoutStartSec=10\n' "$pid_file"
		printf '%s\n' "$@"
	} >"$dir/$name.service"
}
unit naive 'RuntimeDirectory=naive' 'ExecStart=/usr/local/bin/naive'
unit naive-nodir 'ExecStart=/usr/local/bin/naive'
unit naive-nouser 'RuntimeDirectory=naive' 'ExecStart=/usr/local/bin/naive kvor-no-such-user kvor-no-such-group'
systemctl daemon-reload

from=$(cursor)
for i in $(seq 20); do
	systemctl start naive.service
	[ "$(prop naive.service ActiveState)" = active ] || problem "start $i: not active"
	main=$(prop naive.service MainPID)
	[ -f $pid_file ] && [ "$main" = "$(cat $pid_file)" ] ||
		problem "start $i: MainPID $main, PID file: $(cat $pid_file 2>&1)"
	systemctl stop naive.service
done
journalctl --sync
early=$(journalctl -u naive.service --after-cursor="$from" -o cat --no-pager | grep -c '(yet?)' || :)
[ "$early" -eq 0 ] || problem "systemd looked for the PID file too early in $early of 20 starts"
say "20 starts and stops: $early (yet?) lines"

for name in naive-nodir naive-nouser; do
	t=$(now_ms)
	rc=0
	systemctl start $name.service 2>/dev/null || rc=$?
	took=$(($(now_ms) - t))
	result=$(prop $name.service Result)
	say "$name: systemctl start exited $rc after $took ms, Result=$result"
	[ "$rc" -ne 0 ] && [ "$result" = exit-code ] && [ "$took" -lt 10000 ] ||
		problem "$name: the failing start did not fail the unit at once with Result=exit-code"
	systemctl reset-failed $name.service 2>/dev/null || :
done
[ ${#problems[@]} -eq 0 ] || { echo "naive-test: failed: ${#problems[@]} problems" >&2; exit 1; }
say "passed"
