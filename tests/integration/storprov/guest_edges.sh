#!/bin/bash
# Inside the guest: a btrfs data volume kept and grown, the configuration, drives that discovery
# passes over or refuses, and runs that cannot proceed.
# vda: /boot; vdb: btrfs volume; vdc: added to it; vdd: 300 GB, 10 GB partitioned; vde: 70 TB;
# vdf: btrfs on the whole drive.
. "$(dirname "$0")/guest_common.sh"
BTRFS_ENV=$2
hide vdc vdd vde vdf

step "a btrfs volume is laid out, kept as btrfs and grown"
parted -s /dev/vdb mklabel gpt mkpart primary 0% 100% set 1 lvm on
pvcreate -q /dev/vdb1 >/dev/null; vgcreate -q kalvorvg /dev/vdb1 >/dev/null
lvcreate -q -y -n kalvorlv -l95%VG kalvorvg >/dev/null
mkfs.btrfs -q /dev/kalvorvg/kalvorlv
check "$BTRFS_ENV"
check test "$(btrfs subvolume list -o /kalvor | awk '{print $NF}' | sort | tr '\n' ' ')" = "config data "
for d in Shared Private .sync_work; do check test "$(readlink /kalvor/$d)" = "/kalvor/data/$d"; check test -d /kalvor/$d; done
for d in .conf .log .events .work .audit; do check test "$(readlink /kalvor/$d)" = "/kalvor/config/$d"; check test -d /kalvor/$d; done
check test "$(btrfs property get -ts /kalvor/data/.kalvor_snapshots/ZRT_init ro)" = "ro=true"
check test "$(btrfs property get -ts /kalvor/data/.kalvor_snapshots/ZRT_init.axs ro)" = "ro=false"
check test "$(readlink /kalvor/data/active-xattr)" = /kalvor/data/.kalvor_snapshots/ZRT_init.axs
echo payload > /kalvor/data/Shared/file
before=$(btrfs filesystem show --raw /kalvor | awk '/devid/ {print $4}')
umount /kalvor
unhide vdc
check "$SP" --autoprovision yes
check test "$(mounted_type)" = "btrfs /dev/mapper/kalvorvg-kalvorlv"
logged "btrfs filesystem resize max /mnt/tmp_mount"
after=$(btrfs filesystem show --raw /kalvor | awk '/devid/ {print $4}')
check test "$after" -gt "$before"
check grep -q payload /kalvor/Shared/file
check test "$(fstab_entries)" = 1
grep -P '^/dev/kalvorvg/kalvorlv\t/kalvor\tbtrfs\tdefaults,nodatacow\t0\t2$' /etc/fstab >/dev/null || fail "fstab line"
# init_btrfs_env on a volume that cannot be mounted there reports failure
check "$SP" --autoprovision yes
"$BTRFS_ENV" && fail "layout on a mounted volume must fail"
teardown_volume
sed -i '/kalvorlv/d' /etc/fstab
hide vdb vdc

step "configuration"
mkdir -p /etc/kalvor
printf '[Storage]\nmax_storage_limit = 2000gb\ntest_max_ext3_volume_size = 5GB\n' > /etc/kalvor/kalvor.conf
check test "$("$SP" --unit_test get_max_filesystem_size)" = 2000
"$SP" --unit_test read_configuration --log_level info > /run/conf.txt
check grep -qF "==> {'--autoprovision': None, '--init_vmdks': None, '--log_level': 'info', '--clean_disks': None, '--show_storage': None, '--unit_test': 'read_configuration', 'max_storage_limit': 2000, 'test_max_xfs_volume_size': 0, 'test_max_ext3_volume_size': 5}" /run/conf.txt
printf '[Storage]\nmax_storage_limit = 12.5GB\n' > /etc/kalvor/kalvor.conf
check test "$("$SP" --unit_test get_max_filesystem_size)" = 512000
logged "is not a whole number of GB; using 0"
rm /etc/kalvor/kalvor.conf

step "discovery passes over a sparse partitioned drive and a 70 TB drive"
parted -s /run/hidden/vdd mklabel gpt mkpart primary 1MiB 10GiB
unhide vdd vde
: > "$LOG"
check "$SP" --autoprovision yes
logged "MB in drive /dev/vdd unallocated. This is an unsupported configuration"
logged "SCSI drive /dev/vde of size 77.0TB is too small (0 bytes) or larger than 62TB will skip."
logged "Storage device was not updated"
check test -z "$(pvs --noheadings)"
hide vdd vde

step "a btrfs drive stops discovery"
mkfs.btrfs -q /run/hidden/vdf
unhide vdf
: > "$LOG"
"$SP" --autoprovision yes && fail "a btrfs drive must fail the run"
logged "does not support disk migrations with an btrfs partition (/dev/vdf)"
check test -z "$(pvs --noheadings)"

step "runs that cannot proceed"
printf '#!/bin/sh\necho qemu\n' > /usr/sbin/virt-what
set +e; "$SP" --autoprovision yes 2>/run/err.txt; rc=$?; set -e
check test "$rc" = 1
check grep -q "no disk controller for this platform" /run/err.txt
umount /boot
set +e; "$SP" --show_storage disks 2>/run/err.txt; rc=$?; set -e
check test "$rc" = 1
logged "Failed to detect boot device and partition. Cannot proceed safely."
step "done"
