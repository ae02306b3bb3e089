# SPDX-License-Identifier: MIT
# Helpers for the peer tests, which run inside tests/peers/sandbox as root.
# Each test sets "me" before sourcing this.
pid_file=/var/run/exampled/exampled.pid
run_dir=/var/run/exampled

fail() { printf "%s: FAILED: %s\n" "$me" "$*" >&2; exit 1; }
say() { printf "%s: %s\n" "$me" "$*"; }
# fact TEXT: what a peer did, as the closing record of the run.
fact() { printf "%s: fact: %s\n" "$me" "$*"; }

# run COMMAND...: keeps the output in out and the exit status in rc.
run() { rc=0; out=$("$@" 2>&1) || rc=$?; }
# expect CODE COMMAND...: run, and fail unless it exits CODE.
expect() {
	want=$1; shift
	run "$@"
	[ "$rc" -eq "$want" ] || fail "$* exited $rc, not $want: $out"
}

# wait_for SECONDS COMMAND...: until the command succeeds; a bound for
# "does not hang", not a timing.
wait_for() {
	tenths=$(($1 * 10)); shift
	until "$@"; do
		[ "$tenths" -gt 0 ] || return 1
		tenths=$((tenths - 1))
		sleep 0.1
	done
}

# alive PID: a process that is not a zombie (the sandbox's init reaps
# detached ones; a test's own children it waits for itself).
alive() {
	[ -r "/proc/$1/stat" ] || return 1
	state=$(sed 's/.*) \(.\).*/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
	[ -n "$state" ] && [ "$state" != Z ]
}
gone() { ! alive "$1"; }

real_uid() { awk '/^Uid:/ { print $2 }' "/proc/$1/status"; }
owner() { stat -c %U "$1"; }

# count_running PROGRAM: live processes running that executable.
count_running() {
	n=0
	for exe in /proc/[0-9]*/exe; do
		[ "$(readlink "$exe" 2>/dev/null)" = "$1" ] || continue
		p=${exe#/proc/}; p=${p%/exe}
		! alive "$p" || n=$((n + 1))
	done
	echo "$n"
}

# fresh_run_dir: the service's run directory, owned by the service user,
# as an init system makes it.
fresh_run_dir() {
	rm -rf "$run_dir"
	mkdir -m 0755 "$run_dir"
	chown svc:svc "$run_dir"
}
