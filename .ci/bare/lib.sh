# SPDX-License-Identifier: MIT
# Shared by check-readme and check-deb, which source it from the tree's top:
# a fresh minbase Debian 12 root and the container that runs a script in it.
skip() { echo "$me: skipped: $*"; exit 77; }
fail() { echo "$me: $*" >&2; exit 1; }
elapsed() { echo "$(($(date +%s) - $1)) s"; }

# bare_root ROOT LOG: a minbase Debian 12 root from the host's own package
# sources.
bare_root() {
	local sources=/etc/apt/sources.list.d/debian.sources
	[ -f "$sources" ] || sources=/etc/apt/sources.list
	mmdebstrap --quiet --variant=minbase --aptopt='Acquire::Check-Valid-Until "false"' --dpkgopt=force-unsafe-io \
		bookworm "$1" "$sources" </dev/null >"$2" 2>&1 ||
		fail "mmdebstrap failed: $(tail -5 "$2")"
}

# nspawn ROOT COMMAND...: nspawn without --boot: a container of its own
# (mount, PID, IPC, UTS namespaces) with the host's network, whose root has
# the capabilities bwrap needs and whose users may make user namespaces. A
# tmpfs over /run/systemd in a private mount namespace keeps it from the
# host's manager.
nspawn() {
	unshare --mount --propagation private -- bash -c '
		mount -t tmpfs tmpfs /run/systemd
		exec systemd-nspawn --quiet --register=no --keep-unit --pipe -D "$@"
	' nspawn "$@" </dev/null
}
