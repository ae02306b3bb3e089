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
