# SPDX-License-Identifier: MIT
# Shared by the scripts that drive the example's unit inside the container;
# each sets me (its name in messages), unit and pid_file before sourcing it.
fail() { echo "$me: $*" >&2; systemctl status --no-pager "$unit" >&2 || :; exit 1; }
prop() { systemctl show -p "$1" --value "$unit"; }
say() { echo "$me: $*"; }
# The unit's own journal lines from a cursor on: systemd's and the service's.
journal_since() { journalctl --sync; journalctl -u "$unit" --after-cursor="$1" -o cat --no-pager; }
cursor() { journalctl --show-cursor -n 0 -q | sed -n 's/^-- cursor: //p'; }
wait_for() { # wait_for SECONDS COMMAND...: until the command succeeds
	local end=$((SECONDS + $1)); shift
	until "$@"; do [ $SECONDS -lt $end ] || return 1; sleep 0.05; done
}
main_is_pid_file() { [ -f "$pid_file" ] && [ "$(prop MainPID)" = "$(cat "$pid_file")" ]; }
