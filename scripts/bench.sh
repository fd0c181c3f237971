#!/usr/bin/env bash
# Builds and runs every benchmark (release build); each prints its own ratios against a baseline
# measured in the same run. Optional argument: a substring of the benchmark names to run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh >/dev/null
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target kv_benchmarks
filter=${1:-}
while read -r kind rest; do
  [ -n "$kind" ] || continue
  case "$rest" in *"$filter"*) ;; *) continue ;; esac
  echo "=== ${rest##* } ==="
  if [ "$kind" = sandbox ]; then
    # shellcheck disable=SC2086
    bash scripts/sandbox.sh $rest
  else
    $rest
  fi
done < build/release/bench/benchmarks.txt
