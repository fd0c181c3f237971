#!/usr/bin/env bash
# The appliance's main job, in a sandbox: the sweeper daemon, a permission map loaded through its
# messenger, smbd with the kalvor_mac module on a loopback port, two users' SMB sessions (one
# operation refused) and the events they produced, decoded.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

if [ "${1:-}" = --in-sandbox ]; then
  bin=${KV_DEMO_BUILD:-build/release}
  /usr/bin/python3 scripts/demo_smb.py "$bin"
  printf '\n== the daemon'"'"'s syslog\n'
  sed 's/^<[0-9]*>//' /run/demo_syslog.log | grep 'kalvor_sweeper' | tail -n 12
  exit 0
fi

bash scripts/bootstrap.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
# Own network namespace (smbd on its loopback) and a private overlay for Samba's vfs folder and
# the library's fixed path.
exec bash scripts/sandbox.sh --net --overlay /usr/lib/x86_64-linux-gnu --syslog /run/demo_syslog.log \
  -- bash scripts/demo.sh --in-sandbox
