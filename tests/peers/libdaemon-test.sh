#!/bin/sh
# SPDX-License-Identifier: MIT
# libdaemon (libdaemon_peer, pointed at kvor's path through
# daemon_pid_file_proc) and kvor on the same PID file; also what libdaemon
# does on its own with stale, unparsable, foreign and zombie entries, and
# how its fcntl locks meet kvor's flock. Runs in tests/peers/sandbox.
# Usage: libdaemon-test.sh LIBDAEMON_PEER
set -eu
me="libdaemon-test"
. "$(dirname "$0")/lib.sh"
. /etc/default/exampled
peer=$1
start_kvor() { "$DAEMON" start --user svc --group svc --umask 027; }
# write_file TEXT: the PID file with TEXT, svc's, as the service would leave it.
write_file() { printf '%s\n' "$1" >"$pid_file"; chown svc:svc "$pid_file"; }

expect 0 "$peer" default-path exampled
fact "its default path for the ident exampled is $out, not kvor's $pid_file"

fresh_run_dir
expect 0 start_kvor
pid=$(cat "$pid_file")
expect 0 "$peer" probe "$pid_file"
[ "$out" = "$pid" ] || fail "probe of a live kvor daemon $pid: $out"
fact "daemon_pid_file_is_running returns the live kvor daemon's id ($out)"

kill -KILL "$pid"
wait_for 30 gone "$pid" || fail "SIGKILL did not end $pid"
[ -e "$pid_file" ] || fail "a killed daemon's file is gone already"
expect 0 "$peer" probe "$pid_file"
[ "$(echo "$out" | tail -1)" = -1 ] || fail "probe of a vanished daemon: $out"
[ ! -e "$pid_file" ] || fail "the stale file is still there"
fact "-1 for a vanished kvor daemon, and it deleted the stale file ($(echo "$out" | head -1))"

write_file garbage
expect 0 "$peer" probe "$pid_file"
[ "$(echo "$out" | tail -1)" = -1 ] && [ ! -e "$pid_file" ] || fail "probe of garbage: $out"
fact "-1 for an unparsable file, which it deleted ($(echo "$out" | head -1))"

# A live process that the prober may not signal: kill() gives EPERM.
sleep 600 &
foreign=$!
write_file "$foreign"
expect 0 "$peer" --as svc probe "$pid_file"
[ "$out" = "$foreign" ] && [ -e "$pid_file" ] || fail "probe by svc of root's $foreign: $out"
fact "as svc, returns root's live process $foreign (EPERM counts as running); the file stays"
{ kill "$foreign"; wait "$foreign"; } 2>/dev/null || :

write_file ""
chmod 0666 "$pid_file"
expect 0 "$peer" zombie "$pid_file"
case $out in "zombie "*": "*) ;; *) fail "zombie probe: $out" ;; esac
zombie=${out#zombie }; zombie=${zombie%%:*}
[ "${out##*: }" = "$zombie" ] || fail "zombie probe: $out"
fact "returns an unreaped child's id (a zombie counts as running: $out)"
rm -f "$pid_file"

# Locks: libdaemon's fcntl locks and kvor's flock do not see each other.
expect 0 start_kvor
pid=$(cat "$pid_file")
# -o: the lock stays with flock itself, and ends with it.
flock -o -x "$pid_file" sleep 600 &
flocker=$!
wait_for 30 grep -q "FLOCK .* $flocker " /proc/locks || fail "no flock holder"
expect 0 timeout 60 "$peer" probe "$pid_file"
[ "$out" = "$pid" ] || fail "probe beside a flock holder: $out"
sleeper=$(cat "/proc/$flocker/task/$flocker/children")
{ kill "$flocker" $sleeper; wait "$flocker"; } 2>/dev/null || :
! grep -q "FLOCK .* $flocker " /proc/locks || fail "the flock outlived its holder"
fact "an exclusive flock on the file does not hold its probe up (it answered $out)"

mkfifo /tmp/lock-stdin
"$peer" lock "$pid_file" </tmp/lock-stdin >/tmp/lock-out &
locker=$!
exec 7>/tmp/lock-stdin
wait_for 30 grep -qx locked /tmp/lock-out || fail "no fcntl holder"
expect 1 timeout 60 "$DAEMON" start --user svc --group svc --umask 027
[ "$out" = "exampled: Can't start daemon. Already running." ] || fail "kvor beside an fcntl holder: $out"
"$peer" probe "$pid_file" >/tmp/probe-out 7>&- &
prober=$!
wait_for 30 grep -q -- "-> POSIX .* $prober " /proc/locks || fail "its probe did not wait for the fcntl lock"
exec 7>&-
wait "$locker"
wait "$prober"
[ "$(cat /tmp/probe-out)" = "$pid" ] || fail "probe after the fcntl lock: $(cat /tmp/probe-out)"
fact "its probe waits for an fcntl write lock; kvor's reader, under flock, went on beside it (it refused the start with the lock held)"
expect 0 "$DAEMON" stop

# A libdaemon daemon, svc's, at kvor's path: kvor reads and stops it.
expect 0 "$peer" --as svc daemon "$pid_file"
theirs=$(cat "$pid_file")
alive "$theirs" && [ "$(owner "$pid_file")" = svc ] || fail "no libdaemon daemon: $theirs"
expect 0 "$DAEMON" status
[ "$out" = "exampled is running, PID $theirs" ] || fail "status of the libdaemon daemon: $out"
expect 1 start_kvor
[ "$out" = "exampled: Can't start daemon. Already running." ] || fail "start beside libdaemon's: $out"
expect 0 "$DAEMON" stop
gone "$theirs" && [ ! -e "$pid_file" ] || fail "kvor's stop left $theirs or its file"
fact "kvor reads a libdaemon daemon's file (status, a refused start) and its stop as root kills it and removes the file"
say passed
