#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The README on a bare image: its package line, its two commands as root
# and as a new user, and its link section against a prefix install, in a
# fresh minbase Debian 12 root under systemd-nspawn; then the one line
# ./run-tests prints in a plain chroot (.ci/bare/check-readme). It skips,
# saying why, only where the container cannot start.
. "$(dirname "$0")/../lib.sh"
need systemd-container mmdebstrap
bare_rc=0
bash .ci/bare/check-readme || bare_rc=$?
case $bare_rc in
0) ;;
77) echo "65-bare-image: skipped" ;;
*) echo "65-bare-image: failed (exit $bare_rc)" >&2; exit 1 ;;
esac
