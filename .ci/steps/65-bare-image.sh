#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The docs on a bare image, each in a fresh minbase Debian 12 root under
# systemd-nspawn: the README (.ci/bare/check-readme: its package line, its
# two commands as root and as a new user, its link section against a prefix
# install; then the one line ./run-tests prints in a plain chroot), and
# docs/building.md's Debian packages (.ci/bare/check-deb: built from its
# own package line with the jobs bounded, installed, the example built from
# libkvor-dev's sources, its init script installed as its header says and
# driven through update-rc.d and service). Each skips, saying why, only where
# the container cannot start. On 2027-01-02 under taskset -c 0,1 on a shared,
# loaded machine: about 9.5 minutes, the README's 5.5 to 6 (mostly its two
# builds and runs of the suite), the packages' 3.4 (15 to 20 s the root,
# about 3 minutes the package line, the build and its test step).
. "$(dirname "$0")/../lib.sh"
need systemd-container mmdebstrap git
bare_failed=
for bare_check in check-readme check-deb; do
	bare_start=$SECONDS
	bare_rc=0
	bash ".ci/bare/$bare_check" || bare_rc=$?
	case $bare_rc in
	0) echo "65-bare-image: $bare_check: $((SECONDS - bare_start)) s" ;;
	77) echo "65-bare-image: $bare_check: skipped" ;;
	*) echo "65-bare-image: $bare_check failed (exit $bare_rc)" >&2; bare_failed=1 ;;
	esac
done
[ -z "$bare_failed" ] || exit 1
