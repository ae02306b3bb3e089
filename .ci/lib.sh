# SPDX-License-Identifier: MIT
# Helpers for .ci/run and its steps. Each step is a script of its own, run
# from the tree's top, that sources this file first: strict mode and the
# functions below.
set -euo pipefail

# One apt-get update per CI run, however many steps install something: the
# run exports its state directory; a step run alone makes its own.
if [ -z "${KVOR_CI_STATE:-}" ]; then
	KVOR_CI_STATE=$(mktemp -d)
	export KVOR_CI_STATE
fi

# need PACKAGE...: installs with apt-get whichever of the packages is missing.
need() {
	local missing= p
	for p in "$@"; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
			missing="$missing $p"
	done
	[ -z "$missing" ] && return 0
	echo "== installing:$missing"
	if [ ! -e "$KVOR_CI_STATE/apt-updated" ]; then
		apt-get update -qq
		touch "$KVOR_CI_STATE/apt-updated"
	fi
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

# need_arch ARCH: adds a foreign architecture; its package lists come with
# the next update.
need_arch() {
	dpkg --print-foreign-architectures | grep -qx "$1" && return 0
	dpkg --add-architecture "$1"
	rm -f "$KVOR_CI_STATE/apt-updated"
}

step() { echo; echo "== $*"; }

# junit_summary FILE: "N passed, N failed, N skipped of N", from the JUnit
# file that ctest --output-junit (or a preset's outputJUnitFile) wrote.
junit_summary() {
	local total failed skipped
	total=$(junit_count "$1" tests)
	failed=$(junit_count "$1" failures)
	skipped=$(junit_count "$1" skipped)
	echo "$((total - failed - skipped)) passed, $failed failed, $skipped skipped of $total"
}

# junit_passed FILE: true when the run had tests and none failed.
junit_passed() {
	[ "$(junit_count "$1" tests)" -gt 0 ] && [ "$(junit_count "$1" failures)" -eq 0 ]
}

# The first value of a testsuite attribute (ctest writes one per line).
junit_count() {
	sed -n "s/^[[:space:]]*$2=\"\([0-9]*\)\".*/\1/p" "$1" | head -n 1
}

# internal_headers: of the paths on standard input, one a line (a listing's
# "PATH -> TARGET" for a link too), prints those where a path or a link's
# target names one of the layers' own headers (src/*/*.h): they stay in the
# source tree, and an install or a package that carries one carries a
# build-tree file.
internal_headers() {
	local names
	names=$(git ls-files 'src/*/*.h' | sed 's|.*/||; s|\.|\\.|g' | paste -sd '|' -)
	grep -E "(^|/)($names)( -> .*)?$|-> (.*/)?($names)$" || true
}

# consumer_cycles OUT LIBRARY [RUNPATH]: the two consumers built in
# OUT/pkgconfig and in OUT/cmake (the example service, exampled, and
# consumer_cxx), each of which must load LIBRARY (the same file, links
# followed) and, when RUNPATH is given, name it as its run path; each then
# runs its start, status, refused second start and stop in the sandbox
# (.ci/consumer/cycle.sh). Fails at the first that does not, saying which.
consumer_cycles() {
	local out=$1 lib=$2 runpath=${3:-} way prog loaded
	for way in pkgconfig cmake; do
		for prog in "$out/$way/exampled" "$out/$way/consumer_cxx"; do
			loaded=$(ldd "$prog" | awk '$1 == "libkvor.so.1" { print $3 }')
			if [ -z "$loaded" ] || [ "$(readlink -f "$loaded")" != "$(readlink -f "$lib")" ]; then
				echo "${prog#"$out"/} loads libkvor.so.1 from '$loaded', not $lib" >&2
				return 1
			fi
			if [ -n "$runpath" ] && ! readelf -d "$prog" | grep -q "R.*PATH.*\[$runpath\]"; then
				echo "${prog#"$out"/} has no run path to $runpath" >&2
				return 1
			fi
			printf '%s: ' "$way"
			tests/sandbox/kvor-sandbox sh .ci/consumer/cycle.sh "$prog" || return 1
		done
	done
}
