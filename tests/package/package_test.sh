#!/usr/bin/env bash
# What a user of the Debian packages gets, checked on the packages themselves: builds them with
# CPack from the built tree, unpacks them into a scratch root (dpkg-deb -x) and runs from there
# the tool (-h, and -D against the emulated USB bus), the man page through man and groff, the
# bash completion in a scripted bash, every installed header on its own, the example program
# built against the installed library with pkg-config and with find_package, and the Python
# package with Debian's Python, both run against a simulated module on loopback. Finally lintian,
# which must report no error.
#
#   package_test.sh BUILD-DIR SOURCE-DIR
# Runs inside the test runner's private network namespace (the simulator listens on 127.0.0.1).
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d)
root=$work/root
sim_pid=""
failures=0

cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# check NAME EXPECTED ACTUAL
check() {
    if [ "$2" != "$3" ]; then
        fail "$1"$'\n'"  expected: [$2]"$'\n'"  actual:   [$3]"
    fi
}

# --- Build and unpack --------------------------------------------------------------------------
if ! cpack --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack" >&2
    exit 1
fi
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(dpkg --print-architecture)
library_package=$(sed -n 's/^set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
check "packages built" \
    "$(printf '%s\n' "${library_package}_${version}_$arch.deb" "libtessaline2-dev_${version}_$arch.deb" \
        "python3-tessaline2_${version}_$arch.deb" "updater_${version}_$arch.deb" | sort)" \
    "$(cd "$work/out" && ls -1 *.deb | sort)"
for deb in "$work"/out/*.deb; do dpkg-deb -x "$deb" "$root"; done
libdir=$(dirname "$(find "$root" -name 'libtessaline2.so.*' -type f | head -1)")
export LD_LIBRARY_PATH=$libdir

# Package relations: the tool and the library need the system's libusb and CZMQ, the tool also
# libcurl; the -dev package needs this library version.
tool_deb=$work/out/updater_${version}_$arch.deb
library_deb=$work/out/${library_package}_${version}_$arch.deb
dev_deb=$work/out/libtessaline2-dev_${version}_$arch.deb
python_deb=$work/out/python3-tessaline2_${version}_$arch.deb
python_minor=$(/usr/bin/python3 -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
for relation in "$tool_deb|libcurl4" "$tool_deb|libusb-1.0-0" "$tool_deb|libczmq4" \
                "$library_deb|libusb-1.0-0" "$library_deb|libczmq4" \
                "$dev_deb|${library_package} (= $version)" \
                "$python_deb|${library_package} (= $version)" "$python_deb|python3 (>= $python_minor~)"; do
    deb=${relation%%|*} needed=${relation#*|}
    dpkg-deb -f "$deb" Depends | grep -qF "$needed" || fail "$(basename "$deb") does not depend on $needed"
done
check "SONAME" "$(basename "$(find "$root" -name 'libtessaline2.so.[0-9]' | head -1)")" \
    "$(readelf -d "$libdir"/libtessaline2.so.*.*.* | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
# The library's symbols file: one line per export (with the version node), all versioned.
dpkg-deb -e "$library_deb" "$work/library-control"
soname=$(basename "$(find "$root" -name 'libtessaline2.so.[0-9]' | head -1)")
check "symbols file, first line" "$soname $library_package #MINVER#" \
    "$(head -1 "$work/library-control/symbols")"
check "symbols file, one line per export" \
    "$(nm -D --defined-only "$libdir"/libtessaline2.so.*.*.* | wc -l)" \
    "$(grep -c "^ .*@TESSALINE2_[0-9]* $version\$" "$work/library-control/symbols")"
check "run path of the installed tool" "" "$(readelf -d "$root/usr/bin/Updater" | grep -E 'RPATH|RUNPATH' || true)"
for program in tessaline-sim usb-sim update-server-sim bird-writer; do
    [ -z "$(find "$root" -name "$program")" ] || fail "simulator $program is in a package"
done
dpkg-deb -e "$tool_deb" "$work/control"
[ -x "$work/control/postinst" ] || fail "updater has no postinst"
grep -q "udevadm control --reload" "$work/control/postinst" || fail "postinst does not reload udev rules"
[ -f "$root/usr/lib/udev/rules.d/60-tessaline.rules" ] || fail "udev rules not installed"
grep -q 'ID_MM_DEVICE_IGNORE' "$root/usr/lib/udev/rules.d/60-tessaline.rules" || fail "udev rules: modem manager not kept away"

# --- The unpacked tool ---------------------------------------------------------------------------
# The tool carries the library's internals it uses (the shared library exports only the public
# interface), so it loads no copy of the library and its package does not need the library's.
ldd "$root/usr/bin/Updater" | grep -q libtessaline2 && fail "the unpacked tool loads the shared library"
dpkg-deb -f "$tool_deb" Depends | grep -q libtessaline2 && fail "updater depends on the library package"
store=$work/store
mkdir -p "$store"
HOME=$store "$root/usr/bin/Updater" -h >"$work/help.out" 2>"$work/help.err" || fail "Updater -h exit status $?"
check "Updater -h, first lines" "Updater (Version: $version Apr 29 2025)|(Copyright (c) 2015-2025 Quillmet. All rights reserved.)" \
    "$(paste -sd'|' "$work/help.out")"
cmp -s "$work/help.err" "$source/tests/data/usage_full.txt" ||
    fail "Updater -h usage differs:"$'\n'"$(diff "$source/tests/data/usage_full.txt" "$work/help.err")"
discovered=$(HOME=$store "$build/bin/usb-sim" --module 1A2B3C4D:4 --firmware 1A2B3C4D:1.2.3:4567 -- \
             "$root/usr/bin/Updater" -D -i "$store") || fail "Updater -D exit status $?"
check "Updater -D" "Discovered Devices: (USB)|    1A2B3C4D  02       02      Beryl          1.2.3 (4567)" \
    "$(grep -E '^Discovered|1A2B3C4D' <<<"$discovered" | paste -sd'|')"

# --- Man page --------------------------------------------------------------------------------------
man_page=$root/usr/share/man/man1/Updater.1.gz
warnings=$( { MANROFFOPT=-ww MANWIDTH=80 man -l "$man_page" >/dev/null; } 2>&1)
check "man -l warnings" "" "$warnings"
warnings=$(zcat "$man_page" | groff -ww -t -man -Tutf8 -z 2>&1)
check "groff -ww warnings" "" "$warnings"
# Every option of the extended help is described.
for option in $(grep -oE '^ +-[A-Za-z]+' "$source/tests/data/usage_full_extended.txt" | tr -d ' ' | sort -u); do
    zcat "$man_page" | grep -qE "^\.(B|BI|BR) \\\\-${option#-}( |\$)" ||
        fail "man page does not describe $option"
done

# --- Bash completion ------------------------------------------------------------------------------
completion=$root/usr/share/bash-completion/completions/Updater
mkdir -p "$store/updater/40F5849A" "$store/updater/0000ABCD" "$store/updater/notaserial"
while IFS='|' read -r words cword expected; do
    actual=$(bash --norc --noprofile -c 'source "$1"; read -ra COMP_WORDS <<<"$2"; COMP_WORDS+=("${4:-}");
             COMP_CWORD=$3; _Updater; printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd" "' \
             completion "$completion" "$words" "$cword" "")
    check "completion of [$words ]" "$expected" "$actual"
done <<EOT
Updater -t|2|RECOVER TCP USB
Updater --js|1|--json
Updater -o|2|115200 19200 230400 2400 38400 4800 57600 9600
Updater -i $store -d|4|0000ABCD 40F5849A
Updater -i $store -r|4|0000ABCD 40F5849A
EOT
complete_line=$(bash --norc --noprofile -c 'source "$1"; complete -p Updater' completion "$completion")
check "completion registered" "complete -F _Updater Updater" "$complete_line"

# --- Installed headers -----------------------------------------------------------------------------
for header in "$root"/usr/include/tessaline2/*.h; do
    name=$(basename "$header")
    echo "#include <tessaline2/$name>" |
        g++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I"$root/usr/include" -x c++ - 2>"$work/header.err" ||
        fail "installed header $name does not compile on its own: $(cat "$work/header.err")"
done
# The API reference: a page per installed header, generated from the headers the package ships.
reference=$root/usr/share/doc/libtessaline2-dev/html
[ -f "$reference/index.html" ] || fail "the -dev package has no API reference"
for header in "$root"/usr/include/tessaline2/*.h; do
    page=$(basename "$header" .h | sed 's/_/__/g')_8h.html
    [ -f "$reference/$page" ] || fail "the API reference has no page for $(basename "$header")"
done
grep -q "Threads:" "$reference/Link_8h.html" || fail "the API reference lacks the headers' texts"
leaks=$(grep -rlF -e "$build" -e "$source" "$root/usr/include" "$root/usr/lib" "$reference" 2>/dev/null | grep -v '\.so' || true)
check "build or source paths in installed files" "" "$leaks"

# --- Programs built against the installed library ---------------------------------------------------
coproc SIM { exec "$build/bin/tessaline-sim" --transport tcp --serial 1A2B3C4D --model 4 \
                  --version 1.2.3 --build 4567 2>&1; }
sim_pid=$SIM_PID
read -t 10 -r listening <&"${SIM[0]}" || true
port=${listening##*:}
[[ $listening == "listening on 127.0.0.1:"* ]] || { fail "tessaline-sim did not start: [$listening]"; exit 1; }

export PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
export PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
# The library's own dependencies are private: a static link names them, a shared one does not.
for dependency in -lusb-1.0 -lczmq; do
    pkg-config --libs tessaline2 | grep -qwF -- "$dependency" && fail "pkg-config --libs names $dependency"
    pkg-config --static --libs tessaline2 | grep -qwF -- "$dependency" ||
        fail "pkg-config --static --libs does not name $dependency"
done
while IFS='|' read -r way command; do
    mkdir -p "$work/$way"
    if ! (cd "$work/$way" && eval "$command") >"$work/$way.log" 2>&1; then
        fail "building the example with $way:"$'\n'"$(cat "$work/$way.log")"
        continue
    fi
    check "example built with $way" "serial 1A2B3C4D model 4 firmware 1.2.3 build 4567" \
        "$("$work/$way/module_info" "$port" 2>&1)"
done <<'EOT'
pkg-config|g++ -o module_info "$root/usr/share/doc/libtessaline2-dev/examples/module_info.cpp" $(pkg-config --cflags --libs tessaline2)
find_package|cmake -S "$root/usr/share/doc/libtessaline2-dev/examples" -B . -DCMAKE_PREFIX_PATH="$root/usr" && cmake --build .
EOT

# --- The Python package ----------------------------------------------------------------------------
# Debian's Python finds the package where it is installed, and reaches the module through the
# installed library.
identity=$(PYTHONPATH=$root/usr/lib/python3/dist-packages PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -c '
import sys, tessaline2
assert tessaline2.__file__.startswith(sys.argv[1]), tessaline2.__file__
with tessaline2.Module(tessaline2.Specifier.tcp("127.0.0.1", int(sys.argv[2]))) as m:
    print(f"serial {m.serial_number:08X} model {m.model} firmware {m.firmware_version} build {m.build}")
' "$root/usr/lib/python3/dist-packages" "$port" 2>&1) || fail "the Python package: $identity"
check "the installed Python package" "serial 1A2B3C4D model 4 firmware 1.2.3 build 4567" "$identity"
ldd "$(find "$root/usr/lib/python3" -name '_tessaline2*.so')" | grep -q "libtessaline2.so.[0-9] => $libdir/" ||
    fail "the Python extension does not load the installed library"

# --- lintian -----------------------------------------------------------------------------------------
if ! lintian --fail-on error "$work"/out/*.deb >"$work/lintian.log" 2>&1; then
    fail "lintian reports errors:"$'\n'"$(cat "$work/lintian.log")"
fi
sed 's/^/lintian: /' "$work/lintian.log"

[ "$failures" -eq 0 ] && echo "package checks passed"
exit "$([ "$failures" -eq 0 ] && echo 0 || echo 1)"
