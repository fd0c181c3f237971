#!/bin/bash
# guest_install.sh PACKAGE_DIR BUILD_DIR
# Inside a run_in_guest.sh --systemd guest: installs the appliance's packages, checks that their
# units run and smbd serves a share through the module, that an SMB session's events reach the
# event store, that the units stop cleanly, and that purging leaves nothing running or behind but
# data and logs. BUILD_DIR gives the test fixtures (permgen, mkgrouplist).
set -euo pipefail
pkgdir=$1 build=$2
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../../.." && pwd)
fail() {
  echo "FAIL: $*" >&2
  # What the units said is the first thing one needs when this fails in the guest.
  journalctl -b --no-pager -o short-monotonic -n 60 -u kalvor-sweeper -u kalvor-reporting -u smbd 2>&1 | tail -n 60 >&2 || true
  exit 1
}
step() { echo "--- $*"; }
wait_for() {  # wait_for SECONDS COMMAND...: until COMMAND succeeds or the time is up
  local end=$((SECONDS + $1)); shift
  while [ $SECONDS -lt $end ]; do "$@" >/dev/null 2>&1 && return 0; sleep 0.5; done
  "$@"
}

[ "$(readlink /proc/1/exe)" = "$(readlink -f /lib/systemd/systemd)" ] || fail "PID 1 is not systemd"
# The host's package set-up may deny service starts; the guest's own packages may start theirs.
rm -f /usr/sbin/policy-rc.d

mapfile -t debs < <(ls "$pkgdir"/kalvor-*.deb | grep -v -- -dbgsym_)
pkgs=(); for d in "${debs[@]}"; do pkgs+=("$(dpkg-deb -f "$d" Package)"); done
[ "${#pkgs[@]}" = 5 ] || fail "expected 5 packages, found: ${pkgs[*]}"
ipc_keys() { ipcs | awk '$1 ~ /^0x/ {print $1}' | sort; }
ftok_key() {  # ftok_key PROJECT_ID: the System V key the programs derive from /dev/null
  local dev ino; read -r dev ino < <(stat -c '%d %i' /dev/null)
  printf '0x%08x\n' $(( (($1 & 0xff) << 24) | ((dev & 0xff) << 16) | (ino & 0xffff) ))
}
ipc_before=$(ipc_keys)

step "users, share tree and smb.conf"
useradd -M -N -s /usr/sbin/nologin alice
printf 'alice-pw-1\nalice-pw-1\n' | smbpasswd -s -a alice >/dev/null
uid=$(id -u alice)
mkdir -p /kalvor/.conf /kalvor/Shared/Finance /kalvor/Private
echo "budget 2026" > /kalvor/Shared/Finance/budget.txt
cat > /etc/samba/smb.conf <<CONF
[global]
  server role = standalone server
  interfaces = lo
  bind interfaces only = yes
  disable netbios = yes
  map to guest = never
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  server min protocol = SMB2_02
[kalvor]
  path = /kalvor
  read only = no
  vfs objects = kalvor_mac
  kalvor:enable audit = yes
CONF

step "install"
dpkg -i "${debs[@]}"
for p in "${pkgs[@]}"; do dpkg-query -W -f='${Status}\n' "$p" | grep -q "install ok installed" || fail "$p not installed"; done
[ "$(readlink /usr/local/bin/kalvor)" = /usr/lib/kalvor ] || fail "/usr/local/bin/kalvor is not the symlink"
[ -x /usr/local/bin/kalvor/sweeper ] || fail "no sweeper behind the fixed path"
systemd-analyze verify kalvor-sweeper.service kalvor-reporting.service || fail "systemd-analyze verify"
for u in kalvor-sweeper kalvor-reporting; do
  wait_for 20 systemctl is-active --quiet $u || { systemctl status $u --no-pager || true; fail "$u not active"; }
done
# The daemon makes its folders root's, 0770; session processes write into them as root.
for d in /kalvor/.staging /kalvor/.auditing; do
  [ "$(stat -c '%a %U' $d)" = "770 root" ] || fail "$d: $(stat -c '%a %U' $d), not 770 root"
done
# Without the timer every event-store file is a session's own flush at its disconnect.
sed -i 's/^flush period = .*/flush period = 0/' /etc/kalvor/sweeper.conf
systemctl restart kalvor-sweeper
wait_for 20 systemctl is-active --quiet kalvor-sweeper || fail "no restart after a configuration change"
pid=$(cat /run/kalvor_sweeper.pid)
[ "$(systemctl show -P MainPID kalvor-sweeper)" = "$pid" ] || fail "MainPID is not the pid file's"
wait_for 10 test -S /run/kalvor_messenger.sock || fail "the messenger has no socket"
# What the synchronisation service touches after each map it hands over.
touch /etc/kalvor/permission_refresh

step "permission map and groups through the messenger"
/usr/bin/python3 - "$build" "$uid" <<PY
import sys
sys.path.insert(0, "$src/tests/e2e/support")
import kv_appliance
app = kv_appliance.Appliance(sys.argv[1], "/run/kvpkg")
app.write_grouplist("reserved kalvor-admins 5001\nreserved kalvor-powerusers 5002\nuser alice 5002\n")
app.load_map("/\n  Shared\n    Finance  u%s=3\n      budget.txt\n  Private\n" % sys.argv[2])
PY

step "smbd with the module, and an SMB session"
systemctl start smbd
wait_for 20 smbclient -L //127.0.0.1 -U alice%alice-pw-1 || fail "smbd does not answer"
echo "twelve bytes" > /run/kvpkg/local.txt
smbclient //127.0.0.1/kalvor -U alice%alice-pw-1 -c "cd Shared/Finance; put /run/kvpkg/local.txt new.txt; mkdir sub; get budget.txt /run/kvpkg/budget.txt" \
  || fail "SMB session failed"
# Only the module writes event-store files: they show that the session process loaded it.
# The session's read is an audit record, flushed by the session into the auditing folder.
for d in /kalvor/.staging /kalvor/.auditing; do
  wait_for 20 sh -c "ls $d | grep -q ^pending_" || fail "no dump file in $d after the session"
done
ls -l /kalvor/.staging /kalvor/.auditing
for f in /kalvor/.staging/pending_* /kalvor/.auditing/pending_*; do
  n=${f##*/pending_}
  [ "${n%%_*}" != "$pid" ] || fail "$f was flushed by the daemon, not by the session"
done
/usr/lib/kalvor/evdump /kalvor/.staging/pending_* /kalvor/.auditing/pending_* > /run/kvpkg/events.json || fail "evdump failed"
cat /run/kvpkg/events.json
python3 - /run/kvpkg/events.json <<'PY' || fail "the session's events are missing"
import json, sys
seen = {(e["kind"], e.get("operation"), e.get("path")) for e in map(json.loads, open(sys.argv[1]))}
want = {("event", "create", "/kalvor/Shared/Finance/new.txt"), ("event", "mkdir", "/kalvor/Shared/Finance/sub"),
        ("audit", "read", "/kalvor/Shared/Finance/budget.txt")}
sys.exit(0 if want <= seen else "missing: %s" % sorted(want - seen))
PY
/usr/local/bin/kalvor/kalvorctl status || fail "kalvorctl status is not healthy"
# The agent rewrites its configuration only when it cannot read it: the shipped one must stay.
changed=$(dpkg --verify kalvor-reporting kalvor-vfs kalvor-tools kalvor-admin) || true
[ -z "$changed" ] || fail "installed files changed: $changed"

step "systemctl stop"
systemctl stop smbd kalvor-reporting kalvor-sweeper
for u in kalvor-sweeper kalvor-reporting; do
  [ "$(systemctl show -P ActiveState $u)" = inactive ] || fail "$u did not stop cleanly: $(systemctl show -P ActiveState $u)"
done
! pgrep -f '^/usr/lib/kalvor/' || fail "programs still running after stop"
for f in /run/kalvor_sweeper.pid /run/kalvor_messenger.sock /run/lock/subsys/kalvor_sweeper; do
  [ ! -e "$f" ] || fail "$f left after stop"
done
# What stays after a stop, for the next start: the parameter block and the current map table.
[ "$(ipc_keys | grep -vxF -e "$(ftok_key 3456)" -e 0x70657269 -e 0x7065726a)" = "$ipc_before" ] \
  || { ipcs; fail "IPC objects left after stop"; }
/usr/lib/kalvor/kalvorctl status >/dev/null && fail "kalvorctl reports healthy with the daemon down"

step "start again, restart on failure, then purge while running"
systemctl start kalvor-sweeper kalvor-reporting
wait_for 20 systemctl is-active --quiet kalvor-sweeper || fail "no restart"
# The map persisted by the last load is loaded again at the start, over the table left behind.
map_loaded() {
  /usr/lib/kalvor/kalvorctl status --json | python3 -c '
import json, sys
m = json.load(sys.stdin)["permission_map"]
sys.exit(0 if m["loaded"] and m["name"] == "permgen" and m["elements"] == 5 else 1)'
}
wait_for 20 map_loaded || { /usr/lib/kalvor/kalvorctl status || true; fail "the persisted map is not loaded after the restart"; }
/usr/lib/kalvor/kalvorctl status >/dev/null || fail "kalvorctl status is not healthy after the restart"
# A daemon that dies is started again, over the staging buffer and lock file it left.
old_pid=$(cat /run/kalvor_sweeper.pid)
kill -KILL "$old_pid"
new_pid() { p=$(cat /run/kalvor_sweeper.pid) && [ "$p" != "$old_pid" ] && systemctl is-active --quiet kalvor-sweeper; }
wait_for 30 new_pid || fail "the killed daemon was not started again"
wait_for 20 map_loaded || fail "the persisted map is not loaded after the restart on failure"
/usr/lib/kalvor/kalvorctl status || fail "kalvorctl status is not healthy after the restart on failure"
dpkg --purge "${pkgs[@]}"
sleep 1
! pgrep -f '^/usr/lib/kalvor/' || fail "programs still running after purge"
[ "$(ipc_keys)" = "$ipc_before" ] || { ipcs; fail "IPC objects left after purge"; }
left=()
for f in /usr/local/bin/kalvor /usr/lib/kalvor /etc/kalvor/sweeper.conf /etc/kalvor/reporting.yaml \
         /lib/systemd/system/kalvor-sweeper.service /lib/systemd/system/kalvor-reporting.service \
         /etc/logrotate.d/kalvor-sweeper /etc/logrotate.d/kalvor-admin /var/lib/kalvor-reporting \
         /usr/lib/x86_64-linux-gnu/libkalvorvfs.so /usr/lib/x86_64-linux-gnu/samba/vfs/kalvor_mac.so \
         /run/kalvor_sweeper.pid /run/kalvor_messenger.sock /run/lock/subsys/kalvor_sweeper; do
  if [ -e "$f" ] || [ -L "$f" ]; then left+=("$f"); fi
done
[ ${#left[@]} = 0 ] || fail "left after purge: ${left[*]}"
systemctl list-unit-files 'kalvor-*' --no-legend | grep -q . && fail "units still known after purge"
# Data and logs stay.
[ -f /kalvor/Shared/Finance/new.txt ] || fail "purge removed data"
echo "guest_install: all checks passed"
