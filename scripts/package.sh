#!/usr/bin/env bash
# package.sh [--prebuilt BUILD_DIR] [OUT_DIR]
# Builds the appliance's Debian binary packages with dpkg-buildpackage into OUT_DIR
# (default build/packages). dpkg-buildpackage writes its results beside the source tree, so it
# runs in a copy of the source inside OUT_DIR: nothing lands beside the clone.
# --prebuilt BUILD_DIR packages the programs of an existing CMake build tree (configured with the
# default install layout and built) instead of building them again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prebuilt=
while [ $# -gt 0 ]; do
  case $1 in
    --prebuilt) prebuilt=$(realpath "$2"); shift 2 ;;
    -*) echo "usage: $0 [--prebuilt BUILD_DIR] [OUT_DIR]" >&2; exit 2 ;;
    *) break ;;
  esac
done
out=$(realpath -m "${1:-$root/build/packages}")
src=$out/kalvor
# OUT_DIR is cleared: only an empty folder or one that this script filled before.
if [ -n "$(ls -A "$out" 2>/dev/null)" ] && [ ! -d "$src/debian" ]; then
  echo "package.sh: $out is not empty and not an earlier output folder: refusing to clear it" >&2
  exit 2
fi
rm -rf "$out"
mkdir -p "$src"
# The source as committed plus local edits, without build trees.
(cd "$root" && tar --exclude=./build --exclude=./.git --exclude='./obj-*' -cf - .) | tar -C "$src" -xf -
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=$(nproc)}"
cd "$src"
if [ -n "$prebuilt" ]; then
  KV_PREBUILT=$prebuilt dpkg-buildpackage -b -uc -us
else
  dpkg-buildpackage -b -uc -us
fi
ls "$out"/*.deb
