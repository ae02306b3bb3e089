# SPDX-License-Identifier: MIT
# Shared by setup and run: where the guest lives and how it boots.
# shellcheck shell=bash

armvm_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$armvm_dir/../lib.sh"

# What the guest has besides Debian's minimal base: the sandbox, ctest for
# the suite, readelf for the link check, libseccomp for the filter cases.
armvm_suite=bookworm
armvm_mirror=${KVOR_ARMVM_MIRROR:-http://deb.debian.org/debian}
armvm_packages=bubblewrap,cmake,binutils,libseccomp2,procps
# crc32c for ext4 in its plain form: the ARMv8 one cannot load on cortex-a15
# and the kernel spends seconds trying. fuse for the tests' own FUSE server.
armvm_modules="virtio_mmio virtio_blk crc32c_generic ext4 9pnet_virtio 9p fuse"

armvm_cache=${KVOR_ARMVM_CACHE:-${XDG_CACHE_HOME:-${HOME:-/var/cache}/.cache}/kvor-armvm}
# A changed setup (these files, the package list) builds a new guest.
armvm_key=$(cat "$armvm_dir/lib.sh" "$armvm_dir/setup" "$armvm_dir/initrd-init" | sha256sum | cut -c1-16)
armvm_guest=$armvm_cache/$armvm_key

armvm_cpus=${KVOR_ARMVM_CPUS:-2}
armvm_mem=${KVOR_ARMVM_MEM:-2048}

armvm_log() { echo "armvm: $*" >&2; }

# armvm_boot IMAGE SNAPSHOT CTL SECONDS: boots the guest on IMAGE (snapshot
# on or off) with the control directory CTL, whose file "shares" lists the
# trees to mount at their own paths and whose "init" runs as the guest's
# first process. Streams CTL/out while the guest runs; returns 0 when the
# guest stopped by itself, 124 when it ran out of time and was killed.
# Sets armvm_qemu_pid so that a trap can end it.
armvm_boot()
{
	local image=$1 snapshot=$2 ctl=$3 seconds=$4
	local -a shares=()
	local i=0 path
	while read -r path; do
		shares+=(-fsdev "local,id=tree$i,path=$path,security_model=none"
			-device "virtio-9p-device,fsdev=tree$i,mount_tag=tree$i")
		i=$((i + 1))
	done <"$ctl/shares"
	: >"$ctl/out"
	qemu-system-arm -M virt,highmem=off -cpu cortex-a15 -accel tcg,thread=multi \
		-smp "$armvm_cpus" -m "$armvm_mem" \
		-nodefaults -no-user-config -display none -monitor none -no-reboot \
		-serial "file:$ctl/console" \
		-kernel "$armvm_guest/vmlinuz" -initrd "$armvm_guest/initrd.gz" \
		-append "console=ttyAMA0 panic=-1 quiet loglevel=3" \
		-drive "if=none,id=root,file=$image,format=raw,snapshot=$snapshot" \
		-device virtio-blk-device,drive=root \
		-fsdev "local,id=ctl,path=$ctl,security_model=none" \
		-device virtio-9p-device,fsdev=ctl,mount_tag=ctl \
		"${shares[@]}" </dev/null &
	armvm_qemu_pid=$!
	tail -n +1 -f --pid="$armvm_qemu_pid" "$ctl/out" &
	armvm_tail_pid=$!
	local deadline=$((SECONDS + seconds))
	while kill -0 "$armvm_qemu_pid" 2>/dev/null; do
		if [ "$SECONDS" -ge "$deadline" ]; then
			armvm_log "time limit of $seconds s reached: stopping the guest"
			armvm_stop
			return 124
		fi
		sleep 0.2
	done
	wait "$armvm_qemu_pid" || armvm_log "qemu exited with status $?"
	wait "$armvm_tail_pid" || :
	armvm_qemu_pid= armvm_tail_pid=
	return 0
}

# Ends the guest and the output stream, if still there; safe to call twice.
armvm_stop()
{
	local pid
	for pid in ${armvm_qemu_pid:-} ${armvm_tail_pid:-}; do
		kill "$pid" 2>/dev/null || continue
		for _ in 1 2 3 4 5 6 7 8 9 10; do
			kill -0 "$pid" 2>/dev/null || break
			sleep 0.2
		done
		kill -9 "$pid" 2>/dev/null || :
		wait "$pid" 2>/dev/null || :
	done
	armvm_qemu_pid= armvm_tail_pid=
}

# The guest's first process after the initrd: the usual mounts, the
# command with its output in CTL/out and its status in CTL/rc, power off.
armvm_write_init()
{
	cat >"$1/init" <<'INIT'
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
mount -t proc proc /proc
mount -t sysfs sys /sys
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
hostname kvor-armvm
status=0
sh /kvor/cmd </dev/null >/kvor/out 2>&1 || status=$?
echo "$status" >/kvor/rc
sync
# A clean root for the next boot when the disk is kept (the setup run).
mount -o remount,ro / 2>/dev/null
echo o >/proc/sysrq-trigger
sleep 60
INIT
}
