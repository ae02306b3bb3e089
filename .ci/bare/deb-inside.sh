#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs inside the bare Debian 12 container of check-deb, as its root:
# docs/building.md's package build from its own package line, in a clone of
# the tree (/opt/bare/clone), with the jobs bounded as it says; the packages
# installed; the example built from libkvor-dev's sources; and the example's
# init script installed as its header says, with the README's service user,
# driven through update-rc.d and service with Debian's start-stop-daemon.
# Usage: deb-inside.sh JOBS
set -euo pipefail
bare=/opt/bare
docs=$bare/docs
fail() { echo "bare: $*" >&2; exit 1; }
step() { echo; echo "== bare: $*"; }
since() { echo "$(($(date +%s) - $1)) s"; }
jobs=$1

step "docs/building.md's package build, from its own package line, DEB_BUILD_OPTIONS=parallel=$jobs"
t=$(date +%s)
export DEB_BUILD_OPTIONS=parallel=$jobs
(cd "$bare/clone" && sh -e "$docs/build.sh") >/root/build.log 2>&1 ||
	{ tail -n 40 /root/build.log; fail "the package build failed"; }
unset DEB_BUILD_OPTIONS
echo "built in $(since "$t"): $(cd /tmp/kvor-deb && ls ./*.deb | sed 's|^\./||' | paste -sd ' ' -)"
# The bound reached the build and the test step, and the test step ran.
grep -qE "^[[:space:]]*cd obj-[^ ]+ && make -j$jobs( |$)" /root/build.log &&
	grep -qE "make -j$jobs test ARGS" /root/build.log ||
	{ grep -n 'make ' /root/build.log | head; fail "the build or its test step did not run with $jobs jobs"; }
passed=$(grep -m 1 'tests passed' /root/build.log) ||
	{ grep 'kvor: tests skipped' /root/build.log; fail "the package's test step did not run the suite"; }
echo "make -j$jobs for the build and for the test step; $passed"

step "the packages installed"
sh -e "$docs/install.sh" >/root/install.log 2>&1 ||
	{ tail -n 20 /root/install.log; fail "the install block failed"; }
echo "installed: $(dpkg-query -W -f='${Package} ${Version}\n' libkvor1 libkvor-dev pkg-config | paste -sd ',' - | sed 's/,/, /g')"

step "the example, built from libkvor-dev's sources"
mkdir /root/example
(cd /root/example && sh -e "$docs/example.sh") >/root/example.log 2>&1 ||
	{ cat /root/example.log; fail "the example block failed"; }
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
loaded=$(ldd /usr/local/bin/exampled | awk '$1 == "libkvor.so.1" { print $3 }')
[ "$(readlink -f "$loaded")" = "$(readlink -f "/usr/lib/$multiarch/libkvor.so.1")" ] ||
	fail "/usr/local/bin/exampled loads libkvor.so.1 from '$loaded'"
echo "/usr/local/bin/exampled, from /usr/share/doc/libkvor-dev/examples/exampled.c, loads $loaded"

step "the init script, installed as its header says, through update-rc.d and service"
sh -e "$docs/useradd.sh"
(cd /usr/share/doc/libkvor-dev/examples && sh -e "$docs/init.sh") >/root/init.log 2>&1 ||
	{ cat /root/init.log; fail "the init script's install lines failed"; }
[ -x /etc/init.d/exampled ] || fail "/etc/init.d/exampled is not executable"
links=$(cd /etc && ls rc?.d/*exampled | paste -sd ' ' -)
for want in rc0.d/K rc1.d/K rc2.d/S rc3.d/S rc4.d/S rc5.d/S rc6.d/K; do
	case " $links" in *" $want"[0-9][0-9]exampled*) ;; *) fail "update-rc.d made no $want link: $links" ;; esac
done
echo "update-rc.d exampled defaults: $links"
ssd=$(command -v start-stop-daemon)
[ "$(readlink -f "$ssd")" = "$(readlink -f "$(dpkg -L dpkg | grep -m 1 '/start-stop-daemon$')")" ] ||
	fail "$ssd is not dpkg's"
echo "start-stop-daemon: $ssd, from dpkg $(dpkg-query -W -f='${Version}' dpkg)"
[ ! -d /run/systemd/system ] || fail "service would hand over to systemd here"

pid_file=/var/run/exampled/exampled.pid
out=
action() {  # WANT ACTION
	local rc=0
	out=$(service exampled "$2" 2>&1) || rc=$?
	[ "$rc" -eq "$1" ] || fail "service exampled $2 exited $rc, not $1: $out"
	echo "service exampled $2: $rc, ${out//$'\n'/; }"
}
runs_as_exampled() { [ "$(stat -c %U "/proc/$1")" = exampled ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }

action 3 status
action 0 start
pid=$(cat "$pid_file")
runs_as_exampled "$pid" || fail "the daemon $pid is not exampled's"
[ "$(stat -c %U /var/run/exampled)" = exampled ] || fail "/var/run/exampled is not exampled's"
[ "$out" = "exampled started, PID $pid" ] || fail "start said: $out"
action 0 status
action 0 start
[ "$(cat "$pid_file")" = "$pid" ] || fail "a second start replaced the daemon"
action 0 restart
new=$(cat "$pid_file")
[ "$new" != "$pid" ] && gone "$pid" && runs_as_exampled "$new" || fail "restart: old $pid, new $new"
action 0 stop
gone "$new" && [ ! -e "$pid_file" ] || fail "stop left process $new or its PID file"
action 3 status
action 0 stop
# Without its binary, the script names the path: there is no reason in syslog.
mv /usr/local/bin/exampled /usr/local/bin/exampled.away
action 1 start
case $out in *"start failed: /usr/local/bin/exampled is not an executable file"*) ;; *) fail "a missing binary: $out" ;; esac
mv /usr/local/bin/exampled.away /usr/local/bin/exampled
action 0 start
action 0 stop
