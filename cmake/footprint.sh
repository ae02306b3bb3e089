#!/bin/sh
# SPDX-License-Identifier: MIT
# Prints the footprint of a built libkvor.so: text, data and bss as `size`
# counts them, the stripped file size, the NEEDED list, the exported symbols
# and the static constructors: figures to watch, not a test.
# Usage: footprint.sh LIB [SIZE] [READELF] [STRIP]
set -eu
lib=$1
size=${2:-size}
readelf=${3:-readelf}
strip=${4:-strip}
fail() { echo "footprint: $*" >&2; exit 1; }
[ -f "$lib" ] || fail "no library at $lib"

set -- $("$size" -B "$lib" | awk 'NR == 2 { print $1, $2, $3 }')
text=$1 data=$2 bss=$3

tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
"$strip" -o "$tmp" "$lib"
stripped=$(wc -c <"$tmp")

needed=$("$readelf" -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
# Defined, non-local dynamic symbols; the version node itself is an ABS entry.
exports=$("$readelf" --wide --dyn-syms "$lib" |
	awk '$1 ~ /^[0-9]+:$/ && $5 != "LOCAL" && $7 != "UND" && $7 != "ABS"' | wc -l)
# .init_array holds the toolchain's frame_dummy and nothing else when the
# library has no static constructors.
init=$("$readelf" --wide -S "$lib" |
	sed -n 's/.*\.init_array *INIT_ARRAY *[0-9a-f]* [0-9a-f]* \([0-9a-f]*\).*/\1/p')
ptr=$("$readelf" -h "$lib" | grep -q ELF64 && echo 8 || echo 4)
ctors=0
[ -z "$init" ] || [ $((0x$init)) -le "$ptr" ] || ctors=$((0x$init / ptr - 1))
arch=$("$readelf" -h "$lib" | sed -n 's/^ *Machine: *//p')

echo "footprint of $(basename "$lib") ($arch)"
printf '  %-22s %s\n' \
	"text" "$text" "data" "$data" "bss" "$bss" "text+data" "$((text + data))" \
	"stripped file" "$stripped" "NEEDED" "${needed% }" "exported symbols" "$exports" \
	"static constructors" "$ctors"
