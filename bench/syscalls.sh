#!/bin/sh
# SPDX-License-Identifier: MIT
# The detach's system calls: kvor_daemon's next to the same steps made by
# hand in the benchmark (its "detach, its own calls by hand" row), one
# detach each under strace -f. Prints the calls of the detaching processes
# (the starter and the detached child; the benchmark's own process is left
# out) counted per name, then compares them process by process, call by
# call. Fails when they differ: the hand-made row would then no longer do
# the library's job. Runs inside the sandbox:
#   tests/sandbox/kvor-sandbox sh bench/syscalls.sh BUILD/bench/kvor_bench
set -eu
bench=$1
command -v strace >/dev/null || { echo "syscalls.sh: strace is not installed" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for kind in kvor hand; do
	mkdir "$out/$kind"
	if ! strace -ff -qq -o "$out/$kind/t" "$bench" --detach-once "$kind" 2>"$out/$kind.log"; then
		cat "$out/$kind.log" >&2
		exit 1
	fi
	# One file per process, t.PID; the first is the benchmark's own.
	for f in $(cd "$out/$kind" && ls | sort -t. -k2n | sed 1d); do
		echo "process"
		sed -n 's/^\([a-z0-9_]*\)(.*/\1/p' "$out/$kind/$f"
	done >"$out/$kind.calls"
done
awk '
	FNR == 1 { side = (FILENAME ~ /kvor\.calls$/) ? "kvor" : "hand" }
	$0 != "process" { n[side " " $0]++; total[side]++; if (!($0 in seen)) { seen[$0] = 1; order[++k] = $0 } }
	END {
		printf "| %-16s | %6s | %7s |\n", "system call", "kvor", "by hand"
		printf "|------------------|--------|---------|\n"
		for (i = 1; i <= k; i++)
			printf "| %-16s | %6d | %7d |\n", order[i], n["kvor " order[i]], n["hand " order[i]]
		printf "| %-16s | %6d | %7d |\n", "total", total["kvor"], total["hand"]
	}' "$out/kvor.calls" "$out/hand.calls"
if diff "$out/kvor.calls" "$out/hand.calls" >"$out/diff"; then
	echo "the same system calls in the same order, process by process"
else
	echo "syscalls.sh: the hand-made detach no longer makes the library's calls (< kvor, > by hand):" >&2
	cat "$out/diff" >&2
	exit 1
fi
