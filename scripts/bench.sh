#!/usr/bin/env bash
# Builds and runs every benchmark (release build); each prints its own ratios against a baseline
# measured in the same run. Optional argument: a substring of the benchmark names to run.
# A failing benchmark does not stop the others: the failures are named at the end and the exit
# status is 1.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/bootstrap.sh >/dev/null
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target kv_benchmarks
filter=${1:-}
failed=()
while read -r kind rest; do
  [ -n "$kind" ] || continue
  case "$rest" in *"$filter"*) ;; *) continue ;; esac
  name=${rest#*-- }
  echo "=== $name ==="
  echo "load: $(uptime)"
  rc=0
  if [ "$kind" = sandbox ]; then
    # shellcheck disable=SC2086
    bash scripts/sandbox.sh $rest </dev/null || rc=$?
  else
    $rest </dev/null || rc=$?
  fi
  if [ "$rc" -ne 0 ]; then
    echo "=== $name FAILED (exit $rc) ==="
    failed+=("$name")
  fi
done < build/release/bench/benchmarks.txt
if [ "${#failed[@]}" -ne 0 ]; then
  echo "failed benchmarks: ${failed[*]}"
  exit 1
fi
