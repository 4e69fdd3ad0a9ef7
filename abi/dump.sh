#!/usr/bin/env bash
# The exported interface of a libORB_egl.so built with debug information,
# as abidw writes it: its symbols and the types of the public headers
# (hal/inc) they reach, without the paths of the machine it was built on,
# so that the same sources give the same file.
#   abi/dump.sh LIBRARY > FILE.abixml
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 LIBRARY" >&2; exit 2; }
library=$1
headers=$(cd "$(dirname "$0")/../hal/inc" && pwd)
command -v abidw >/dev/null || { echo "$0: abidw not found (Debian package abigail-tools)" >&2; exit 1; }
readelf -S "$library" 2>/dev/null | grep -q '\.debug_info' ||
  { echo "$0: $library has no debug information (build it with -g: RelWithDebInfo or Debug)" >&2; exit 1; }
abidw --no-corpus-path --no-comp-dir-path --no-show-locs --headers-dir "$headers" --drop-private-types "$library" |
  sed -E "s#(path=')[^']*/((hal|X)/)#\1\2#"
