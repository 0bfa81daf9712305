#!/usr/bin/env bash
# The shared library's ABI against its committed baseline (libabigail).
#
#   check_abi.sh BASELINE LIBRARY HEADER...          compare; exit 0 when nothing changed or only
#                                                   compatibly (something added), 1 otherwise
#   check_abi.sh --renew BASELINE LIBRARY HEADER...  write BASELINE from LIBRARY
#
# Only what the HEADERs declare counts. BASELINE is abidw's description, gzip-compressed, with
# source paths relative to the source tree. A baseline made for another SONAME fails the check:
# an incompatible change needs a raised SOVERSION and a renewed baseline, together.
set -euo pipefail

renew=false
if [ "${1:-}" = --renew ]; then
    renew=true
    shift
fi
[ $# -ge 3 ] || { sed -n '2,11p' "$0" >&2; exit 2; }
baseline=$1 library=$2
shift 2

header_options() {  # header_options OPTION HEADER...
    local option=$1
    shift
    for header in "$@"; do printf '%s\n%s\n' "$option" "$header"; done
}
mapfile -t headers1 < <(header_options --header-file "$@")
mapfile -t headers2 < <(header_options --header-file2 "$@")

soname_of_library() {
    readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'
}

if $renew; then
    # Compilation units are named by their absolute source path: keep only the part inside the
    # tree, so the baseline is the same wherever it is made.
    abidw --no-corpus-path --no-comp-dir-path --no-show-locs --drop-private-types \
        "${headers1[@]}" "$library" |
        sed -E "s|path='[^']*/(TessaLine2/)|path='\\1|" | gzip -9n >"$baseline"
    echo "renewed $baseline for $(soname_of_library "$library")"
    exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gzip -dc "$baseline" >"$work/baseline.abi"

expected=$(sed -n "1s/.*soname='\\([^']*\\)'.*/\\1/p" "$work/baseline.abi")
built=$(soname_of_library "$library")
if [ "$expected" != "$built" ]; then
    echo "the ABI baseline describes $expected, the library is $built: renew the baseline" \
         "(./run abi-baseline) with the raised SOVERSION" >&2
    exit 1
fi

status=0
abidiff --drop-private-types "${headers2[@]}" "$work/baseline.abi" "$library" >"$work/report" ||
    status=$?
if [ $((status & 8)) -ne 0 ]; then
    cat "$work/report"
    echo "incompatible ABI change in $built: raise TESSALINE2_SOVERSION and renew the baseline" \
         "(./run abi-baseline)" >&2
    exit 1
fi
if [ $((status & 3)) -ne 0 ]; then
    cat "$work/report"
    echo "abidiff could not compare (status $status)" >&2
    exit 1
fi
if [ $((status & 4)) -ne 0 ]; then
    cat "$work/report"
    echo "compatible ABI change in $built (additions only)"
    exit 0
fi
echo "ABI of $built unchanged"
