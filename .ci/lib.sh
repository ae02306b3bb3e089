# Helpers for .ci/run and its steps.

# need PACKAGE...: installs with apt-get whichever of the packages is missing.
need() {
	missing=
	for p in "$@"; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
			missing="$missing $p"
	done
	[ -z "$missing" ] && return 0
	echo "== installing:$missing"
	if [ -z "${KVOR_APT_UPDATED:-}" ]; then
		apt-get update -qq
		KVOR_APT_UPDATED=1
	fi
	DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

step() { echo; echo "== $*"; }
