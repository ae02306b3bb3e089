#!/bin/sh
# SPDX-License-Identifier: MIT
# Start, status, refused second start, stop and status of a consumer service,
# run inside tests/sandbox/kvor-sandbox. As root the service switches to
# user svc, so the stop also passes the PID-file owner check.
# Usage: cycle.sh PROGRAM
set -eu
prog=$1
name=${prog##*/}
dir=/var/run/$name
pidfile=$dir/$name.pid
fail() { echo "cycle $name: $*" >&2; exit 1; }

mkdir -p "$dir"
set --
if [ "$(id -u)" -eq 0 ]; then
	chown svc:svc "$dir"
	set -- --user svc --group svc
fi

"$prog" start "$@" || fail "start returned $?"
i=0
while [ ! -s "$pidfile" ]; do
	i=$((i + 1))
	[ $i -le 500 ] || fail "no PID file after 5 s"
	sleep 0.01
done
pid=$(cat "$pidfile")
kill -0 "$pid" 2>/dev/null || fail "recorded process $pid is not alive"
[ "$(stat -c %a "$pidfile")" = 644 ] || fail "PID file mode $(stat -c %a "$pidfile")"
[ "$(awk '$1 == "PPid:" { print $2 }' /proc/"$pid"/status)" = 1 ] || fail "process $pid is not detached"
if [ $# -gt 0 ]; then
	[ "$(stat -c %U "$pidfile")" = svc ] || fail "PID file owned by $(stat -c %U "$pidfile")"
	[ "$(awk '$1 == "Uid:" { print $2 $3 }' /proc/"$pid"/status)" = 41014101 ] ||
		fail "process $pid does not run as svc"
fi

out=$("$prog" status) || fail "status returned $? while running"
case $out in *"$name is running"*) ;; *) fail "status said: $out" ;; esac
if out=$("$prog" start "$@" 2>&1); then fail "a second start succeeded"; fi
case $out in *"Can't start daemon. Already running."*) ;; *) fail "second start said: $out" ;; esac

"$prog" stop >/dev/null || fail "stop returned $?"
[ ! -e "$pidfile" ] || fail "PID file left after stop"
! kill -0 "$pid" 2>/dev/null || fail "process $pid survived the stop"
st=0
"$prog" status >/dev/null || st=$?
[ $st -eq 3 ] || fail "status after stop returned $st, not 3"
echo "cycle $name: started as PID $pid${2:+ (user $2)}, refused a second start, stopped"
