#!/bin/bash
# storprov's command line on the host (inside the sandbox): help, wrong usage, and a machine
# without a /boot mount, which must stop before any drive is looked at.
set -euo pipefail
SP=$1
fail() { echo "FAIL: $*" >&2; exit 1; }
out=$("$SP" --help) || fail "--help status"
for text in "--autoprovision TEXT        Automatically detect storage" \
            "--init_vmdks TEXT           Scan SCSI bus to instiate hot added vmdks" \
            "--log_level TEXT            Set the log level" "--clean_disks TEXT          Cleanup disks. (Testing only)" \
            "--show_storage TEXT         Show provisioned disk information" "--unit_test TEXT            Drive the unit tests"; do
  grep -qF -- "$text" <<< "$out" || fail "help lacks: $text"
done
set +e
"$SP" --no_such_option 2>/dev/null; rc=$?
[ $rc = 2 ] || fail "usage error gave $rc"
"$SP" --autoprovision 2>/dev/null; rc=$?
[ $rc = 2 ] || fail "missing value gave $rc"
if ! grep -q "on /boot" <<<"$(mount)"; then
  "$SP" --autoprovision yes 2>/dev/null; rc=$?
  [ $rc = 1 ] || fail "no boot device gave $rc"
  grep -qE '^[0-9-]{10} [0-9:]{8},[0-9]{3} ERROR Failed to detect boot device and partition. Cannot proceed safely.$' \
    /var/log/kalvor_storage.log || fail "log line"
  grep -q "lvcreate\|parted" /var/log/kalvor_storage.log && fail "a drive was touched"
fi
echo "storprov cli: ok"
