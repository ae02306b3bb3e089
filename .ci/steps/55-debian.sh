#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Debian packages: libkvor1 and libkvor-dev built natively (with the
# package's own test step) and cross-built for armhf, each from a copy of
# the tree in build-deb/ (dpkg-buildpackage writes into the parent
# directory), then lintian on both. The amd64 packages are installed with
# dpkg, the example service and the C++ consumer are built against them
# through pkg-config and find_package and run in the sandbox, and the
# packages are removed again. The armhf ones are unpacked: their contents
# and imports are checked and the consumers run under qemu-arm against the
# unpacked library. About 4 minutes on 2 cores (225 s under taskset -c 0,1
# on a shared machine, 2027-01-02).
. "$(dirname "$0")/../lib.sh"
need_arch armhf
need debhelper lintian dpkg-dev crossbuild-essential-armhf libc6-dev:armhf \
	qemu-user pkg-config cmake make g++ libgtest-dev bubblewrap libseccomp-dev

deb_out=$PWD/build-deb
deb_start=$SECONDS
deb_fail() { echo "55-debian: $*" >&2; return 1; }
deb_version=$(dpkg-parsechangelog -SVersion)
deb_upstream=${deb_version%-*}
rm -rf "$deb_out"
mkdir -p "$deb_out"
# New symbols fail the build too, not only missing ones.
export DPKG_GENSYMBOLS_CHECK_LEVEL=4

deb_build() {  # ARCH DPKG-BUILDPACKAGE-ARG...
	deb_arch=$1
	shift
	deb_src=$deb_out/$deb_arch/kvor-$deb_upstream
	mkdir -p "$deb_src"
	git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$deb_src"
	if ! (cd "$deb_src" && dpkg-buildpackage -us -uc -b "$@") >"$deb_out/$deb_arch.log" 2>&1; then
		tail -n 80 "$deb_out/$deb_arch.log"
		deb_fail "dpkg-buildpackage $* failed for $deb_arch (log: $deb_out/$deb_arch.log)"
	fi
	echo "$deb_arch: built $(cd "$deb_out/$deb_arch" && ls ./*.deb | sed 's|^\./||' | tr '\n' ' ')"
}
deb_build amd64
deb_junit=$(find "$deb_out/amd64" -name junit.xml | head -n 1)
if [ -n "$deb_junit" ]; then
	echo "amd64 package test step: $(junit_summary "$deb_junit")"
	junit_passed "$deb_junit" || deb_fail "the package's test step failed"
else
	grep '^kvor: tests skipped' "$deb_out/amd64.log" | sed 's/^/amd64 package test step: /'
fi
deb_build armhf -aarmhf -Pcross,nocheck

step "lintian"
for deb_arch in amd64 armhf; do
	deb_lint_rc=0
	deb_lint=$(lintian --fail-on error,warning --pedantic --display-info \
		"$deb_out/$deb_arch/kvor_${deb_version}_$deb_arch.changes" 2>&1) || deb_lint_rc=$?
	deb_lint=$(echo "$deb_lint" | grep -v '^running with root privileges' || true)
	echo "lintian --pedantic --display-info, $deb_arch: status $deb_lint_rc, ${deb_lint:-no tags} (overrides: debian/*.lintian-overrides)"
	[ "$deb_lint_rc" -eq 0 ] || deb_fail "lintian reports errors or warnings for $deb_arch"
done

step "amd64 packages installed, consumers built against them"
deb_multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb_libdir=/usr/lib/$deb_multiarch
# /usr first: a copy installed under /usr/local would otherwise be found.
deb_consumers() {
	mkdir -p "$deb_out/pkgconfig" &&
	PKG_CONFIG_PATH=$deb_libdir/pkgconfig make -s -f "$PWD/.ci/consumer/pkgconfig/Makefile" -C "$deb_out/pkgconfig" &&
	cmake -S .ci/consumer/cmake -B "$deb_out/cmake" -DCMAKE_PREFIX_PATH=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		>"$deb_out/cmake.log" 2>&1 &&
	cmake --build "$deb_out/cmake" >>"$deb_out/cmake.log" 2>&1 || return 1
	grep -q "kvor $deb_upstream from $deb_libdir/cmake/kvor" "$deb_out/cmake.log" ||
		deb_fail "find_package did not find the packaged kvor $deb_upstream" || return 1
	consumer_cycles "$deb_out" "$deb_libdir/libkvor.so.$deb_upstream"
}
dpkg -i "$deb_out"/amd64/libkvor1_"${deb_version}"_amd64.deb "$deb_out"/amd64/libkvor-dev_"${deb_version}"_amd64.deb >/dev/null
echo "installed: $(dpkg-query -W -f='${Package} ${Version}, ' libkvor1 libkvor-dev)"
deb_rc=0
deb_consumers || deb_rc=$?
# man -k finds every page of the package by its NAME line (dpkg's man-db
# trigger has indexed them).
deb_apropos() {
	deb_found=$(man -k kvor 2>/dev/null | awk '{ print $1 }' | sort -u | paste -sd ' ' -)
	for deb_page in $(git ls-files 'man/*.3' | sed 's|^man/||; s|\.3$||'); do
		echo " $deb_found " | grep -qF " $deb_page " || deb_fail "man -k kvor does not list $deb_page (it lists: $deb_found)" || return 1
	done
	echo "man -k kvor: $deb_found"
}
deb_apropos || deb_rc=$?
dpkg -r libkvor-dev libkvor1 >/dev/null
echo "removed libkvor-dev and libkvor1"
[ "$deb_rc" -eq 0 ] || deb_fail "the consumers failed against the installed packages"

step "armhf packages: contents, imports, consumers under qemu-arm"
deb_arm=$deb_out/armhf
deb_root=$deb_arm/root
deb_armlib=usr/lib/arm-linux-gnueabihf
for deb_pkg in libkvor1 libkvor-dev; do
	# Files and links only: the path, and " -> target" for a link.
	dpkg-deb -c "$deb_arm/${deb_pkg}_${deb_version}_armhf.deb" |
		awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ *\.\//, ""); print }' >"$deb_arm/$deb_pkg.contents"
	echo "$deb_pkg (dpkg-deb -c, files and links):"
	sed 's/^/  /' "$deb_arm/$deb_pkg.contents"
	dpkg-deb -x "$deb_arm/${deb_pkg}_${deb_version}_armhf.deb" "$deb_root"
done
for deb_want in "libkvor1 $deb_armlib/libkvor.so.$deb_upstream" "libkvor1 $deb_armlib/libkvor.so.1 -> libkvor.so.$deb_upstream" \
	"libkvor-dev usr/include/kvor.h" "libkvor-dev $deb_armlib/libkvor.so -> libkvor.so.1" \
	"libkvor-dev $deb_armlib/pkgconfig/kvor.pc" "libkvor-dev $deb_armlib/cmake/kvor/kvorConfig.cmake" \
	"libkvor-dev usr/share/man/man3/kvor_daemon.3.gz"; do
	grep -qxF "${deb_want#* }" "$deb_arm/${deb_want%% *}.contents" || deb_fail "${deb_want%% *} lacks ${deb_want#* }"
done
# The example ships as sources, README and NEWS beside it; a built exampled,
# an archive or an internal header (src/*/*.h) is a build-tree file.
deb_doc=usr/share/doc/libkvor-dev
for deb_want in README.md.gz NEWS.gz examples/exampled.c examples/exampled.service examples/exampled.init; do
	grep -qxF "$deb_doc/$deb_want" "$deb_arm/libkvor-dev.contents" || deb_fail "libkvor-dev lacks $deb_doc/$deb_want"
done
deb_extra=$( { grep -E "(^|/)exampled( |$)|\.a$" "$deb_arm"/*.contents || true; cat "$deb_arm"/*.contents | internal_headers; } )
[ -z "$deb_extra" ] || deb_fail "the armhf packages carry build-tree files: $deb_extra"
sh tests/linking/check-linking "$deb_root/$deb_armlib/libkvor.so.$deb_upstream" arm-linux-gnueabihf-readelf

# The consumers, cross-compiled against the unpacked packages only, run
# with the unpacked library first on the loader's path (the armhf tree's
# lib/ next, as for the armhf tests).
deb_bin=$deb_arm/consumer
mkdir -p "$deb_bin" "$deb_arm/run"
PKG_CONFIG_LIBDIR=$deb_root/$deb_armlib/pkgconfig PKG_CONFIG_SYSROOT_DIR=$deb_root \
	make -s -f "$PWD/.ci/consumer/pkgconfig/Makefile" -C "$deb_bin" \
	CC=arm-linux-gnueabihf-gcc CXX=arm-linux-gnueabihf-g++
deb_qemu_path=$deb_root/$deb_armlib:/lib
for deb_prog in exampled consumer_cxx; do
	file -b "$deb_bin/$deb_prog" | grep -q '^ELF 32-bit LSB .*ARM' || deb_fail "$deb_prog is not an ARM program"
	deb_loaded=$( { qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH="$deb_qemu_path" -E LD_DEBUG=libs \
		"$deb_bin/$deb_prog" status 2>&1 || true; } | sed -n 's/.*calling init: \(.*libkvor\.so\.1\)$/\1/p')
	[ "$deb_loaded" = "$deb_root/$deb_armlib/libkvor.so.1" ] || deb_fail "$deb_prog loads libkvor.so.1 from '$deb_loaded'"
	# cycle.sh names the service after the program it is given.
	printf '#!/bin/sh\nexec qemu-arm -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=%s %s "$@"\n' \
		"$deb_qemu_path" "$deb_bin/$deb_prog" >"$deb_arm/run/$deb_prog"
	chmod +x "$deb_arm/run/$deb_prog"
	printf 'qemu-arm: '
	tests/sandbox/kvor-sandbox sh .ci/consumer/cycle.sh "$deb_arm/run/$deb_prog"
done
echo "== Debian packages: $((SECONDS - deb_start)) s"
