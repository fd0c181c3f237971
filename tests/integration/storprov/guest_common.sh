# Shared by the storage scenarios that run inside the test guest (run_in_guest.sh): assertions,
# a /boot partition on /dev/vda, the platform stub, and drives hidden until a scenario adds them.
set -euo pipefail
SP=$1            # the storprov binary
HELPERS=$(dirname "$SP")
LOG=/var/log/kalvor_storage.log
fail() { echo "FAIL: $*" >&2; echo "--- storage log (tail)" >&2; tail -n 40 "$LOG" >&2 || true; exit 1; }
check() { "$@" || fail "$*"; }
step() { echo "### $(cut -d' ' -f1 /proc/uptime)s: $*"; }
logged() { grep -qF -- "$1" "$LOG" || fail "log lacks: $1"; }
# The guest is a QEMU machine; the appliance's hypervisor answer comes from a stub.
printf '#!/bin/sh\necho kvm\n' > /usr/sbin/virt-what; chmod 755 /usr/sbin/virt-what
# A data volume must be found only on the drives a scenario offers: the others wait in hiding.
mkdir -p /run/hidden
hide() { for d; do mv "/dev/$d" "/run/hidden/$d"; done; }
unhide() { for d; do mv "/run/hidden/$d" "/dev/$d"; done; }
printf '# test fstab\n/dev/vda1\t/boot\text4\tdefaults\t0\t2\n' > /etc/fstab
# The boot disk: partition 1 on /boot, partition 2 unused.
parted -s /dev/vda mklabel gpt mkpart primary ext4 1MiB 128MiB mkpart primary 128MiB 100%
mkfs.ext4 -q /dev/vda1 && mount /dev/vda1 /boot
mkdir -p /kalvor
: > "$LOG"
fstab_entries() { grep -c '^/dev/kalvorvg/kalvorlv[[:space:]]\+/kalvor[[:space:]]' /etc/fstab || true; }
mounted_type() { findmnt -no FSTYPE,SOURCE /kalvor 2>/dev/null | tr -s ' ' || true; }
lv_mb() { lvs --noheadings --units m --nosuffix -o lv_size kalvorvg/kalvorlv | tr -d ' ' | cut -d. -f1; }
vg_mb() { vgs --noheadings --units m --nosuffix -o vg_size kalvorvg | tr -d ' ' | cut -d. -f1; }
teardown_volume() {
  umount /kalvor 2>/dev/null || true
  lvremove -fy kalvorvg >/dev/null 2>&1 || true
  vgremove -fy kalvorvg >/dev/null 2>&1 || true
  for pv in $(pvs --noheadings -o pv_name 2>/dev/null); do pvremove -ffy "$pv" >/dev/null 2>&1 || true; done
}
