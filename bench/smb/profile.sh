#!/usr/bin/env bash
# Profiles one SMB session's smbd process with perf (cpu-clock samples, call graphs) while it
# stats and lists the benchmark's folder; see profile_smb.py for the arguments after OUT_DIR.
# Builds the release tree first, as scripts/bench.sh does.
#
# usage: bash bench/smb/profile.sh OUT_DIR [SHARE [FILES [PHASES]]]
#   e.g. bash bench/smb/profile.sh /tmp/prof kalvor 2000 stat,list,list
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
[ $# -ge 1 ] || { sed -n 2,7p "$0"; exit 1; }
out=$(mkdir -p "$1" && cd "$1" && pwd)
shift
cd "$root"
command -v perf >/dev/null || { echo "profile.sh needs perf (Debian package linux-perf)" >&2; exit 1; }
cmake --build build/release -j2 --target smb_workload vfs_kalvor_mac kalvorvfs sweeper permgen mkgrouplist >/dev/null
exec bash scripts/sandbox.sh --net --overlay /usr/lib/x86_64-linux-gnu --syslog /run/profile_smb_syslog.log -- \
  /usr/bin/python3 "$root/bench/smb/profile_smb.py" "$root/build/release" "$out" "$@"
