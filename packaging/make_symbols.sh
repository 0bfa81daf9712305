#!/usr/bin/env bash
# The Debian symbols file of the shared library, made from its exports.
#   make_symbols.sh LIBRARY PACKAGE VERSION OUT
# Every exported symbol, and the version node itself as dpkg-gensymbols names it, is listed as
# present since VERSION, so a program built against this package depends on at least that; the
# -dev package is named as the one a build depends on for it.
set -euo pipefail
library=$1 package=$2 version=$3 out=$4
soname=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
{
    echo "$soname $package #MINVER#"
    echo "* Build-Depends-Package: libtessaline2-dev"
    nm -D --defined-only --with-symbol-versions "$library" |
        awk -v version="$version" '{
            name = $3
            sub(/@@/, "@", name)
            if (name !~ /@/) name = name "@" name
            print " " name " " version
        }' |
        LC_ALL=C sort
} >"$out"
