#!/bin/sh
# SPDX-License-Identifier: MIT
# Instructions per operation, library and floor, under callgrind: user-space
# instructions only (the kernel's share of a system call is not counted), so
# the figures do not move with the machine's noise. Runs inside the sandbox:
#   tests/sandbox/kvor-sandbox sh bench/callgrind.sh BUILD/bench/kvor_bench
set -eu
bench=$1
command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is not installed" >&2; exit 1; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
if ! valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/cg.%p" \
	"$bench" --instructions >"$out/stdout" 2>"$out/log"; then
	cat "$out/log" >&2
	exit 1
fi
# Each dump is labelled "OPERATION SIDE CALLS" and carries its total.
for f in "$out"/cg.*; do
	label=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
	[ -n "$label" ] || continue
	echo "$label $(sed -n 's/^totals: //p' "$f" | cut -d' ' -f1)"
done | awk '
	{ per[$1 " " $2] = $4 / $3; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
	END {
		printf "| %-10s | %12s | %12s | %10s |\n", "operation", "kvor Ir", "floor Ir", "kvor/floor"
		printf "|------------|--------------|--------------|------------|\n"
		for (i = 1; i <= n; i++) {
			op = order[i]; k = per[op " kvor"]; f = per[op " floor"]
			printf "| %-10s | %12.0f | %12.0f | %9.2fx |\n", op, k, f, (f > 0 ? k / f : 0)
		}
	}'
