#!/usr/bin/env bash
# The appliance's main job, in a sandbox. Grows as the system does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# Inside the sandbox: the sweeper daemon takes events from producers and flushes them to files.
if [ "${1:-}" = --in-sandbox ]; then
  bin=${KV_DEMO_BUILD:-build/release}
  say() { printf '\n== %s\n' "$*"; }
  mkdir -p /etc/kalvor /kalvor/.conf
  cat > /etc/kalvor/sweeper.conf <<'CONF'
[SWEEPER]
staging buffer size = 1048576
flush fill threshold pct = 80
flush period = 2
disable sweeper flush = no
staging dir = /kalvor/.staging
auditing dir = /kalvor/.auditing
[MESSENGER]
socket path = /run/kalvor_messenger.sock
socket backlog = 5
CONF
  say "sweeper.conf"; cat /etc/kalvor/sweeper.conf
  say "start sweeper"
  "$bin/sweeper/sweeper" && echo "daemon parent exited with status $?"
  pid=$(cat /var/run/kalvor_sweeper.pid)
  echo "daemon pid $pid; System V objects (parameter block, staging buffer, staging semaphore, map semaphores):"
  ipcs -m -s | grep '^0x' 
  say "4 producer processes append 100 records each"
  "$bin/tools/stagingproducer/stagingproducer" -p 4 -n 100 -s 48 -d 1000
  say "wait for the timed flush"
  for _ in $(seq 50); do ls /kalvor/.staging | grep -q '^pending_' && break; sleep 0.1; done
  "$bin/tools/stagingproducer/stagingproducer" --scan /kalvor/.staging/pending_*
  say "stop with SIGUSR2"
  kill -USR2 "$pid"
  for _ in $(seq 50); do [ -e /var/run/kalvor_sweeper.pid ] || break; sleep 0.1; done
  [ -e /var/run/kalvor_sweeper.pid ] && echo "pid file still there" || echo "pid file removed"
  echo "System V objects left: the parameter block (kept for the next start) and the map semaphores"
  echo "of the messenger, which runs on until its own stop signal:"
  ipcs -m -s | grep '^0x' 
  say "the daemon's syslog"
  sed 's/^<[0-9]*>//' /run/demo_syslog.log
  exit 0
fi

bash scripts/bootstrap.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
exec bash scripts/sandbox.sh --syslog /run/demo_syslog.log -- bash scripts/demo.sh --in-sandbox
