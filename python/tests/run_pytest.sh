#!/bin/sh
# Runs one of the package's pytest files with the package and the simulators of a build tree:
#   run_pytest.sh PYTHON BUILD_DIR TEST_FILE [SANITIZER_RUNTIME]
# With a sanitizer runtime (an AddressSanitizer build), Python loads it first, as an instrumented
# extension needs, with the C++ runtime right behind it (the sanitizer finds the C++ exception
# machinery it wraps only in libraries loaded at start), and the allocations Python keeps until
# its exit are not reported as leaks.
set -eu
python=$1 build=$(cd "$2" && pwd) file=$3 runtime=${4:-}
export PYTHONPATH="$build/python" TESSALINE_BIN_DIR="$build/bin" PYTHONDONTWRITEBYTECODE=1
if [ -n "$runtime" ]; then
  export LD_PRELOAD="$runtime:libstdc++.so.6${LD_PRELOAD:+:$LD_PRELOAD}"
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:verify_asan_link_order=0"
fi
cd "$(dirname "$file")"
exec "$python" -m pytest -q -p no:cacheprovider "$(basename "$file")"
