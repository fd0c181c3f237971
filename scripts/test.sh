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
  if ! (cd "build/$cfg" && ctest --output-on-failure -j "$jobs" --timeout 900); then
    status=1
  fi
done
exit $status
