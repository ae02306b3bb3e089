#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs inside the bare Debian 12 container: "inside.sh" as its root, which
# runs "inside.sh user" as a new user on the way. The README's blocks are in
# /opt/bare/readme/, a copy of the tracked files in /opt/bare/clone/. It
# follows the README as a newcomer would: the package line, the two
# commands as root and as the user, the build, an install under the user's
# own prefix and one under /usr/local, and the link section against each.
set -euo pipefail
bare=/opt/bare
readme=$bare/readme
fail() { echo "bare: $*" >&2; exit 1; }
step() { echo; echo "== bare: $*"; }
# The status the README gives tinyd when its run directory is missing; the
# reason goes to syslog, so it prints nothing.
tinyd_status=$(cat "$readme/tinyd-status.txt")

# The README's two commands, from a fresh copy; both must pass.
readme_commands() {  # WHO
	cp -a "$bare/clone" kvor
	(cd kvor && sh -e "$readme/commands.sh") >commands.log 2>&1 ||
		{ tail -n 40 commands.log; fail "$1: the README's commands failed"; }
	echo "$1: the demo and ./run-tests passed ($(grep -m 1 'tests passed' commands.log))"
}

# STATUS OUTPUT: tinyd ran, found no run directory, and failed as the
# README says.
said_readme_error() {  # WHAT STATUS OUTPUT
	[ "$2" -eq "$tinyd_status" ] && ! printf '%s\n' "$3" | grep -q '^tinyd' ||
		fail "$1: status $2, said '$3'; the README says status $tinyd_status, and nothing from tinyd"
	echo "$1: tinyd loads libkvor.so.1 and fails as the README says"
}

run_tinyd() {  # WHAT PROGRAM
	local out rc=0
	out=$("$2" 2>&1) || rc=$?
	said_readme_error "$1" "$rc" "$out"
}

# The find_package lines of the README in a minimal project of tinyd.
cmake_tinyd() {  # DIR CMAKE-ARG...
	local dir=$1
	shift
	mkdir -p "$dir"
	cp "$readme/tinyd.c" "$dir/"
	{ printf 'cmake_minimum_required(VERSION 3.18)\nproject(tinyd C)\nadd_executable(tinyd tinyd.c)\n'
	  cat "$readme/link.cmake"; } >"$dir/CMakeLists.txt"
	{ cmake -S "$dir" -B "$dir/build" "$@" && cmake --build "$dir/build"; } >"$dir.log" 2>&1 ||
		{ tail -n 20 "$dir.log"; fail "find_package: the build failed"; }
}

as_user() {
	cd "$HOME"
	readme_commands newcomer
	# The library's build, as the README's install block has it, without
	# the install into /usr/local, which needs root.
	(cd kvor && grep -v -e '^cmake --install' -e '^ldconfig' "$readme/build.sh" | sh -e) >build.log 2>&1 ||
		{ tail -n 20 build.log; fail "newcomer: the build failed"; }
	# The link section's block for a prefix of one's own, as written.
	cp "$readme/tinyd.c" kvor/
	local out rc=0
	out=$(cd kvor && sh -e "$readme/prefix.sh" 2>&1) || rc=$?
	said_readme_error "newcomer: pkg-config, ~/opt/kvor, run path" "$rc" "$out"
	# Without the run path, the loader does not find the library.
	rc=0
	(cd kvor && export PKG_CONFIG_PATH=$HOME/opt/kvor/lib/$(gcc -print-multiarch)/pkgconfig &&
		cc $(pkg-config --cflags kvor) -o tinyd-bare tinyd.c $(pkg-config --libs kvor) && ./tinyd-bare) \
		>/dev/null 2>&1 || rc=$?
	[ "$rc" -eq 127 ] || fail "newcomer: without a run path tinyd exited $rc, not 127"
	echo "newcomer: without the run path the loader does not find libkvor.so.1 (status 127)"
	[ -f "$HOME/opt/kvor/include/kvor.h" ] && [ ! -e kvor/lib ] ||
		fail "newcomer: the prefix install did not land in ~/opt/kvor, outside the clone"
	cmake_tinyd "$HOME/link-cmake" -DCMAKE_PREFIX_PATH="$HOME/opt/kvor"
	run_tinyd "newcomer: find_package, ~/opt/kvor" "$HOME/link-cmake/build/tinyd"
}

# A whole life: the start returns once the PID file is written, and SIGTERM
# ends the daemon through exit, which removes it.
tinyd_life() {  # WHAT PROGRAM
	"$2" || fail "$1: tinyd did not start"
	local pid
	pid=$(cat /run/tinyd/tinyd.pid)
	kill -0 "$pid" || fail "$1: no live daemon $pid"
	kill -TERM "$pid"
	for _ in $(seq 100); do [ -e /run/tinyd/tinyd.pid ] || break; sleep 0.1; done
	[ ! -e /run/tinyd/tinyd.pid ] || fail "$1: the PID file outlived SIGTERM"
	echo "$1: tinyd started as $pid; SIGTERM ended it and removed its PID file"
}

as_root() {
	step "the README's package line, in a fresh minbase root"
	sh -e "$readme/packages.sh" >/root/packages.log 2>&1 ||
		{ tail -n 20 /root/packages.log; fail "the package line failed"; }
	echo "installed: $(dpkg-query -W -f='${Package} ${Version}\n' cmake make gcc g++ libgtest-dev bubblewrap libseccomp-dev | paste -sd ',' - | sed 's/,/, /g')"
	# The link section's own package line, which the user needs root for.
	grep '^apt-get ' "$readme/link-cc.sh" | sh -e >>/root/packages.log 2>&1 ||
		{ tail -n 20 /root/packages.log; fail "the link section's package line failed"; }
	echo "and for the link section: $(dpkg-query -W -f='${Package} ${Version}' pkg-config)"

	step "as root"
	cd /root
	readme_commands root

	step "as a new user"
	useradd --create-home --shell /bin/bash newcomer
	runuser -u newcomer -- bash "$bare/inside.sh" user
	# The README's way to see the user's own tinyd start: a run directory
	# that root made the user's.
	install -d -o newcomer /run/tinyd
	runuser -u newcomer -- bash "$bare/inside.sh" user-start
	rm -r /run/tinyd

	step "as root: the install under /usr/local, and the link section"
	cd /root/kvor
	sh -e "$readme/build.sh" >build.log 2>&1 || { tail -n 20 build.log; fail "the build and install block failed"; }
	mkdir /root/link
	cd /root/link
	cp "$readme/tinyd.c" .
	sh -e "$readme/link-cc.sh" >link.log 2>&1 || { cat link.log; fail "the link section's cc line failed"; }
	mkdir /run/tinyd
	tinyd_life "root: pkg-config, /usr/local" ./tinyd
	rmdir /run/tinyd
	run_tinyd "root: pkg-config, /usr/local" ./tinyd
	cmake_tinyd /root/link-cmake
	run_tinyd "root: find_package, /usr/local" /root/link-cmake/build/tinyd
}

case ${1:-root} in
user) as_user ;;
user-start) cd "$HOME/kvor" && tinyd_life "newcomer: ~/opt/kvor, /run/tinyd made the user's" ./tinyd ;;
*) as_root ;;
esac
