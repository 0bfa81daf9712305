#!/usr/bin/env bash
# build_api_docs.sh DOXYFILE OUTPUT_DIR
#   builds the library's API reference from the configured DOXYFILE into OUTPUT_DIR/html; any
#   Doxygen warning is printed and fails the build.
set -euo pipefail
doxyfile=$1 out=$2
mkdir -p "$out"
rm -rf "$out/html"
{ cat "$doxyfile"; echo "OUTPUT_DIRECTORY = $out"; } | doxygen -
