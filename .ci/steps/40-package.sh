#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Packaging: install the native build into a staging prefix, check what was
# installed, the man pages and the ABI, then build a service against the
# installed copy out of tree, with pkg-config and with find_package, from C
# and C++, and run its start/status/stop cycle in the sandbox
# (consumer_cycles in lib.sh, which 55-debian.sh shares). About 8 s under
# taskset -c 0,1 (2027-01-02).
. "$(dirname "$0")/../lib.sh"
need abigail-tools pkg-config groff-base man-db make

pkg_from=${KVOR_PACKAGE_FROM:-build}  # the build tree to install
pkg_out=$PWD/build-package
pkg_stage=$pkg_out/stage
pkg_fail() { echo "40-package: $*" >&2; return 1; }
rm -rf "$pkg_stage" "$pkg_out/pkgconfig" "$pkg_out/cmake"
mkdir -p "$pkg_out"
cmake --install "$pkg_from" --prefix "$pkg_stage" >"$pkg_out/install.log"

# Layout. The library directory may be lib/ or Debian's multiarch lib/TRIPLE/.
pkg_pc=$(find "$pkg_stage" -path '*/pkgconfig/kvor.pc')
[ -n "$pkg_pc" ] || pkg_fail "no kvor.pc installed"
pkg_libdir=$(dirname "$(dirname "$pkg_pc")")
pkg_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$pkg_from/CMakeCache.txt")
pkg_lib=$pkg_libdir/libkvor.so.$pkg_version
[ -f "$pkg_lib" ] && [ ! -L "$pkg_lib" ] || pkg_fail "no $pkg_lib"
[ "$(readlink "$pkg_libdir/libkvor.so.1")" = "libkvor.so.$pkg_version" ] || pkg_fail "libkvor.so.1 does not link to libkvor.so.$pkg_version"
[ "$(readlink "$pkg_libdir/libkvor.so")" = libkvor.so.1 ] || pkg_fail "libkvor.so does not link to libkvor.so.1"
for f in include/kvor.h \
	"${pkg_libdir#"$pkg_stage"/}"/cmake/kvor/kvorConfig.cmake \
	"${pkg_libdir#"$pkg_stage"/}"/cmake/kvor/kvorConfigVersion.cmake \
	"${pkg_libdir#"$pkg_stage"/}"/cmake/kvor/kvorTargets.cmake; do
	[ -f "$pkg_stage/$f" ] || pkg_fail "not installed: $f"
done
pkg_extra=$( { find "$pkg_stage" -name 'libkvor_*' -o -name '*.a' -o -name 'exampled*'; find "$pkg_stage" | internal_headers; } )
[ -z "$pkg_extra" ] || pkg_fail "installed what stays in the build tree: $pkg_extra"
! grep -rlE "$PWD/(build|src|include)/" "$pkg_stage" --include='*.cmake' --include='*.pc' ||
	pkg_fail "installed files point into the build or source tree"
echo "installed into $pkg_stage: $(find "$pkg_stage" -type f | wc -l) files, library in ${pkg_libdir#"$pkg_stage"/}"

# Man pages: one per exported function, and no warnings from groff or man.
pkg_man=$pkg_stage/share/man/man3
for fn in $(readelf --wide --dyn-syms "$pkg_lib" | awk '$7 != "UND" && $8 ~ /@@KVOR_/ { sub(/@.*/, "", $8); print $8 }'); do
	[ -f "$pkg_man/$fn.3" ] || pkg_fail "no man page for $fn"
done
for page in "$pkg_man"/*.3; do
	pkg_warn=$( { groff -t -man -ww -z "$page"; MANWIDTH=80 man --warnings -l "$page" >/dev/null; } 2>&1)
	[ -z "$pkg_warn" ] || pkg_fail "warnings in ${page##*/}:
$pkg_warn"
	lexgrog "$page" >/dev/null || pkg_fail "no NAME line whatis can read in ${page##*/}"
done
echo "man pages: $(ls "$pkg_man" | wc -l) in section 3, no warnings"

# ABI of the installed library and header against the record in abi/.
abi/check-abi "$pkg_lib" "$pkg_stage/include"

# The armhf library: the size-tuned build plus -g, for its ABI, installed
# into /usr under a DESTDIR to see Debian's multiarch directory.
if command -v arm-linux-gnueabihf-g++ >/dev/null; then
	pkg_arm=$pkg_out/armhf
	pkg_arm_root=$pkg_out/armhf-root
	rm -rf "$pkg_arm_root"
	cmake -S . -B "$pkg_arm" --toolchain cmake/toolchains/armhf.cmake -DCMAKE_BUILD_TYPE=MinSizeRel \
		-DCMAKE_C_FLAGS=-g -DCMAKE_CXX_FLAGS=-g -DCMAKE_INSTALL_PREFIX=/usr \
		-DKVOR_BUILD_TESTS=OFF -DKVOR_BUILD_EXAMPLES=OFF >"$pkg_out/armhf.log"
	cmake --build "$pkg_arm" --target kvor >>"$pkg_out/armhf.log"
	DESTDIR=$pkg_arm_root cmake --install "$pkg_arm" >>"$pkg_out/armhf.log"
	for f in "libkvor.so.$pkg_version" libkvor.so.1 libkvor.so pkgconfig/kvor.pc cmake/kvor/kvorConfig.cmake; do
		[ -e "$pkg_arm_root/usr/lib/arm-linux-gnueabihf/$f" ] || pkg_fail "armhf: not installed: usr/lib/arm-linux-gnueabihf/$f"
	done
	grep -qx 'libdir=${prefix}/lib/arm-linux-gnueabihf' "$pkg_arm_root/usr/lib/arm-linux-gnueabihf/pkgconfig/kvor.pc" ||
		pkg_fail "armhf: kvor.pc does not name the multiarch libdir"
	abi/check-abi "$pkg_arm_root/usr/lib/arm-linux-gnueabihf/libkvor.so.$pkg_version" "$pkg_arm_root/usr/include"
fi

# Consumers, built out of tree against the stage only, with the stage's
# library directory as their run path.
mkdir -p "$pkg_out/pkgconfig"
PKG_CONFIG_PATH=$pkg_libdir/pkgconfig make -s -f "$PWD/.ci/consumer/pkgconfig/Makefile" -C "$pkg_out/pkgconfig"
cmake -S .ci/consumer/cmake -B "$pkg_out/cmake" -DCMAKE_PREFIX_PATH="$pkg_stage" \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo >"$pkg_out/cmake.log"
cmake --build "$pkg_out/cmake" >>"$pkg_out/cmake.log"
consumer_cycles "$pkg_out" "$pkg_libdir/libkvor.so.1" "$pkg_libdir" || pkg_fail "a consumer failed against the stage"
