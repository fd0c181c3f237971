#!/bin/bash
# Inside the guest: vda carries /boot, vdb and vdc are blank, vdd is added later.
# Fresh install, a run with nothing new, a disk added later, the removal of a drive, the table.
. "$(dirname "$0")/guest_common.sh"
hide vdd

step "fresh install"
check "$SP" --autoprovision yes
for p in /dev/vdb1 /dev/vdc1; do check pvs "$p" >/dev/null; done
check test "$(pvs --noheadings -o vg_name /dev/vdb1 | tr -d ' ')" = kalvorvg
check test "$(pvs --noheadings -o vg_name /dev/vdc1 | tr -d ' ')" = kalvorvg
vg=$(vg_mb); lv=$(lv_mb)
# 95 % of the group, to one extent (4 MiB)
check test $(( lv * 100 / vg )) -ge 94
check test $(( lv * 100 / vg )) -le 95
check test "$(mounted_type)" = "xfs /dev/mapper/kalvorvg-kalvorlv"
check test "$(fstab_entries)" = 1
grep -P '^/dev/kalvorvg/kalvorlv\t/kalvor\txfs\tdefaults,noatime\t0\t2$' /etc/fstab >/dev/null || fail "fstab line"
check test "$(parted -s /dev/vda print | grep -c primary)" = 2   # boot disk untouched
check mountpoint -q /boot
logged "No filesystem found on /dev/kalvorvg/kalvorlv. Creating a new one"
logged "Ignoring reserved disk /dev/vda"
echo payload > /kalvor/before-growth
check grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2},[0-9]{3} (DEBUG|INFO|WARNING|ERROR) ' "$LOG"

step "second run with nothing new (and a hot add the platform does not support)"
: > "$LOG"
check "$SP" --autoprovision YES --init_vmdks Yes
logged "Hot add is not supported for AMI VDA drives"
check test "$(lv_mb)" = "$lv"
check test "$(mounted_type)" = "xfs /dev/mapper/kalvorvg-kalvorlv"
check test "$(fstab_entries)" = 1
logged "Storage device was not updated"
logged "Ignoring partition /dev/vdb1 as it is already a physical volume"
check grep -q payload /kalvor/before-growth

step "a disk added later"
unhide vdd
: > "$LOG"
check "$SP" --autoprovision yes
check test "$(pvs --noheadings -o vg_name /dev/vdd1 | tr -d ' ')" = kalvorvg
vg2=$(vg_mb); lv2=$(lv_mb)
check test "$vg2" -gt "$vg"
check test $(( lv2 * 100 / vg2 )) -ge 94
logged "mount /dev/kalvorvg/kalvorlv /mnt/tmp_mount"
logged "xfs_growfs /mnt/tmp_mount"
logged "filesystem extended successfully"
check test "$(mounted_type)" = "xfs /dev/mapper/kalvorvg-kalvorlv"
fs_mb=$(df -m --output=size /kalvor | tail -1 | tr -d ' ')
check test "$fs_mb" -gt "$lv"          # the file system grew with the volume
check grep -q payload /kalvor/before-growth
check test "$(fstab_entries)" = 1

step "the storage table"
"$SP" --show_storage disks > /run/table.txt
check grep -qP '^/dev/vda\t\t1\t\t\S+\t\t\S+\t\treserved$' /run/table.txt
check grep -qP '^/dev/vda\t\t2\t\t\S+\t\t\S+\t\tNo$' /run/table.txt
for d in vdb vdc vdd; do check grep -qP "^/dev/$d\t\t1\t\t\S+\t\t\S+\t\tYes$" /run/table.txt; done
check grep -qx 'Storage configuration' /run/table.txt
check test "$(grep -cx -- '----------------------------------' /run/table.txt)" = 2

step "drive removal"
umount /kalvor
out=$(printf 'yes\n' | script -qec "$SP --clean_disks /dev/vdd" /dev/null)
grep -q "No action taken" <<<"$out" || fail "lower-case yes must do nothing"
check test "$(pvs --noheadings -o vg_name /dev/vdd1 | tr -d ' ')" = kalvorvg
printf 'Yes\n' | script -qec "$SP --clean_disks /dev/vdd" /dev/null >/dev/null
pvs /dev/vdd1 >/dev/null 2>&1 && fail "/dev/vdd1 is still a physical volume"
check test "$(head -c 4064 /dev/vdd | tr -d 0 | wc -c)" = 0
check test "$(head -c 4064 /dev/vdd | wc -c)" = 4064
check test "$(head -c 4065 /dev/vdd | tail -c 1 | od -An -tu1 | tr -d ' ')" != 48
grep -q vdb1 <<<"$(pvs --noheadings -o pv_name)" || fail "other drives stay"
printf 'Yes\n' | script -qec "$SP --clean_disks /dev/vda" /dev/null >/dev/null
logged "Cannot clean reserved disk /dev/vda"
check mountpoint -q /boot
teardown_volume
umount /boot
step "done"
