#!/usr/bin/env bash
# The sandbox runner killed outright (SIGKILL to its whole process group, as a test runner's
# time-out does) leaves no process and no scratch folder on the host.
set -u
sandbox=$(cd "$(dirname "$0")/../../.." && pwd)/scripts/sandbox.sh
marker=61.4242   # a sleep length nothing else uses, to find the sandboxed process by
fail() { echo "FAIL: $*"; exit 1; }

# Without a process per entry: the scan runs often on a busy machine.
sandboxed_pids() {
  local d a b
  for d in /proc/[0-9]*; do
    a="" b=""
    { IFS= read -r -d '' a; IFS= read -r -d '' b; } 2>/dev/null < "$d/cmdline"
    [ "$a $b" = "sleep $marker" ] && echo "${d#/proc/}"
  done
}

setsid bash "$sandbox" --syslog /run/s.log -- sleep "$marker" &
leader=$!
for _ in $(seq 100); do [ -n "$(sandboxed_pids)" ] && break; sleep 0.05; done
[ -n "$(sandboxed_pids)" ] || fail "the sandboxed command never started"

# Host folders this run uses, as its processes name them (other runs on the machine are not ours
# to judge or touch).
scratch=""
for d in /proc/[0-9]*; do
  read -r -a stat 2>/dev/null < "$d/stat" || continue
  [ "${stat[4]}" = "$leader" ] || continue
  args=$(tr '\0' '\n' 2>/dev/null < "$d/cmdline")
  for a in $args; do
    case "$a" in /tmp/*) [ -d "$a" ] && scratch="$scratch $a" ;; esac
  done
done

kill -KILL -- "-$leader"
wait "$leader" 2>/dev/null
for _ in $(seq 100); do [ -z "$(sandboxed_pids)" ] && break; sleep 0.05; done
left=$(sandboxed_pids)
if [ -n "$left" ]; then
  for p in $left; do kill -KILL "$p"; done   # by pid: this test's own leftovers only
  fail "processes of the killed sandbox still run: $left"
fi
for dir in $scratch; do
  if [ -e "$dir" ]; then
    rm -rf "$dir"   # this run's own folder
    fail "the killed sandbox left $dir"
  fi
done
echo "ok: nothing left behind"
