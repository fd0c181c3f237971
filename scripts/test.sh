#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine: packages, both builds, every test.
#   release: RelWithDebInfo;  asan: Debug with AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

bash scripts/bootstrap.sh

jobs=$(nproc)
status=0
for cfg in release asan; do
  case $cfg in
    release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON) ;;
  esac
  echo "=== build ($cfg) ==="
  cmake -S . -B "build/$cfg" -G Ninja "${flags[@]}"
  cmake --build "build/$cfg" -j "$jobs"
  echo "=== tests ($cfg) ==="
  if ! (cd "build/$cfg" && ctest --output-on-failure -j "$jobs" --timeout 900 -LE fuzz); then
    status=1
  fi
done
# Fuzz targets under libFuzzer (clang, ASan/UBSan): a bounded smoke pass of each.
echo "=== build (fuzz) ==="
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_FUZZ=ON
cmake --build build/fuzz -j "$jobs" --target kv_fuzzers
echo "=== fuzz smoke pass ==="
if ! (cd build/fuzz && ctest --output-on-failure -L fuzz -j "$jobs"); then
  status=1
fi
exit $status
