#!/bin/sh
# SPDX-License-Identifier: MIT
# start-stop-daemon (Debian's or busybox's, whichever the sandbox put in
# place) and kvor on the same PID file, as an init script drives them: as
# root, matching on --pidfile and --user. Runs in tests/peers/sandbox.
set -eu
me="ssd-test ($PEER_FLAVOUR)"
. "$(dirname "$0")/lib.sh"
. /etc/default/exampled
ssd=start-stop-daemon
case $PEER_FLAVOUR in
busybox) $ssd --help 2>&1 | grep -q BusyBox || fail "start-stop-daemon is not busybox's" ;;
debian) $ssd --version | grep -q 'for Debian' || fail "start-stop-daemon is not Debian's" ;;
esac
start_kvor() { "$DAEMON" start --user svc --group svc --umask 027; }

# A live kvor daemon, which wrote its file after switching to svc.
fresh_run_dir
expect 0 start_kvor
pid=$(cat "$pid_file")
alive "$pid" && [ "$(owner "$pid_file")" = svc ] && [ "$(real_uid "$pid")" = 4101 ] ||
	fail "the kvor daemon $pid is not svc's, or its file is not"

expect 1 $ssd -S -p "$pid_file" -u svc -x "$DAEMON" -- start --user svc --group svc --umask 027
[ "$(cat "$pid_file")" = "$pid" ] && [ "$(count_running "$DAEMON")" -eq 1 ] ||
	fail "a refused start touched the service: $(cat "$pid_file")"
fact "refuses a second start while the kvor daemon runs (exit 1: ${out:-no output})"

if [ "$PEER_FLAVOUR" = debian ]; then
	expect 0 $ssd --status -p "$pid_file" -u svc
	expect 2 $ssd -K -t -p "$pid_file"
	case $out in *insecure*) ;; *) fail "no refusal of the PID file alone: $out" ;; esac
	fact "--status: 0 for the kvor daemon; the PID file alone (not root's) refused: $out"
fi

expect 0 $ssd -K -p "$pid_file" -u svc
wait_for 30 gone "$pid" || fail "the kvor daemon $pid outlived the SIGTERM"
[ ! -e "$pid_file" ] || fail "the PID file outlived the daemon's exit"
fact "stops the kvor daemon with SIGTERM (exit 0); its exit removed the PID file"

# Their file for a process that runs as svc: kvor refuses a start and stops it.
fresh_run_dir
expect 0 $ssd -S -b -m -p "$pid_file" -c svc:svc -x /bin/sleep -- 600
wait_for 30 test -s "$pid_file" || fail "--make-pidfile wrote nothing"
theirs=$(cat "$pid_file")
wait_for 30 alive "$theirs" || fail "the process $theirs is not running"
[ "$(real_uid "$theirs")" = 4101 ] || fail "--chuid svc: process $theirs runs as $(real_uid "$theirs")"
written_by=$(owner "$pid_file")
format=$(od -An -c "$pid_file" | tr -s " " | sed "s/ *$//")

expect 1 start_kvor
[ "$out" = "exampled: Can't start daemon. Already running." ] || fail "start by kvor: $out"
alive "$theirs" || fail "a refused start touched process $theirs"
fact "--make-pidfile (written by $written_by, contents$format) for a --chuid svc process: kvor refuses a start"

expect 0 "$DAEMON" stop
gone "$theirs" && [ ! -e "$pid_file" ] || fail "kvor's stop left process $theirs or its file"
fact "kvor's stop as root kills that process and removes the file"
say passed
