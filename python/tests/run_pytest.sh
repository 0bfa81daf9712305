#!/bin/sh
# Runs one of the package's pytest files with the package and the simulators of a build tree:
#   run_pytest.sh PYTHON BUILD_DIR TEST_FILE [SANITIZER_RUNTIME]
# With a sanitizer runtime (an AddressSanitizer build), Python loads it first, as an instrumented
# extension needs, and the allocations Python keeps until its exit are not reported as leaks.
set -eu
python=$1 build=$2 file=$3 runtime=${4:-}
export PYTHONPATH="$build/python" TESSALINE_BIN_DIR="$build/bin" PYTHONDONTWRITEBYTECODE=1
if [ -n "$runtime" ]; then
  export LD_PRELOAD="$runtime${LD_PRELOAD:+:$LD_PRELOAD}"
  export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:verify_asan_link_order=0"
fi
cd "$(dirname "$file")"
exec "$python" -m pytest -q -p no:cacheprovider "$(basename "$file")"
