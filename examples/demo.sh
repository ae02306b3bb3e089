#!/bin/sh
# SPDX-License-Identifier: MIT
# The example service's life, shown step by step. Runs inside the test
# sandbox (private /run and /dev, a PID namespace of its own), so it needs
# no root and touches nothing of the host. Usage: demo.sh EXAMPLED LOGCAT
set -eu
exampled_dir=$(dirname "$1")
logcat=$2
PATH=$exampled_dir:$PATH
pid_file=/var/run/exampled/exampled.pid
log=/tmp/syslog.txt

say() { printf '\n%s\n' "$*"; }
# Shows a command and runs it; a failing one shows its exit status.
run() {
	printf '$ %s\n' "$*"
	status=0
	"$@" || status=$?
	[ "$status" -eq 0 ] || printf '(exit status %s)\n' "$status"
}

# The lines syslog received while the last command ran, where the reason
# for a failure in the detached daemon goes. They were sent before the
# command returned; the catcher may take a moment to write them.
show_new_log() {  # LINES-BEFORE
	tries=50
	while [ "$(wc -l <"$log")" -le "$1" ] && [ "$tries" -gt 0 ]; do
		sleep 0.05
		tries=$((tries - 1))
	done
	sleep 0.1
	tail -n +"$(($1 + 1))" "$log" | sed 's/^/  syslog: /'
}

# ps-like facts from /proc/PID/stat: the name is "(exampled)", so the
# fields split on spaces. Field 7 is the terminal; 0 means none.
show_process() {
	set -- $(cat "/proc/$1/stat")
	tty=$7
	[ "$tty" -eq 0 ] && tty="none" || tty="device $tty"
	parent="PPID $4"
	[ "$4" -eq 1 ] && parent="$parent (the sandbox's init: its starter has exited)"
	echo "  process $1 $2: $parent"
	echo "  session $6, process group $5, controlling terminal: $tty"
	[ "$6" -eq "$1" ] && echo "  -> detached: it leads a session of its own, without a terminal"
}

"$logcat" /dev/log >"$log" &
logcat_pid=$!
trap 'kill "$logcat_pid" 2>/dev/null || :' EXIT
while [ ! -S /dev/log ]; do sleep 0.05; done

say "== kvor demo: exampled, a service built on libkvor, in a sandbox with its own /run and /dev/log"
say "Without its run directory the start fails (kvor never makes the directory); the detached daemon says why in syslog:"
before=$(wc -l <"$log")
run exampled start
show_new_log "$before"

say "The service's run directory (systemd's RuntimeDirectory= makes it in real life):"
run mkdir /run/exampled

say "Start it. The command returns once the daemon has written its PID file:"
run exampled start
run cat "$pid_file"
pid=$(cat "$pid_file")
show_process "$pid"

say "Ask for its status, and try to start a second instance:"
run exampled status
run exampled start

say "SIGHUP asks it to reload (it has nothing to reload, and says so in syslog):"
run kill -HUP "$pid"

say "Let it beat for two seconds, then stop it (SIGKILL, wait, remove the PID file):"
sleep 2
run exampled stop
run ls -A /run/exampled
[ -e "$pid_file" ] || echo "  -> the PID file is gone"
[ -d "/proc/$pid" ] || echo "  -> process $pid is gone"
run exampled status
say "Stop it again: nothing is recorded, so exampled says so and exits 0. The library warns all the same, with the text of errno 0, as no system call failed (kvor_daemon(3)):"
before=$(wc -l <"$log")
run exampled stop
show_new_log "$before"

say "== What reached syslog (the library's own lines and the service's heartbeat):"
sleep 0.2
cat "$log"
