#!/bin/bash
# run_in_guest.sh [--systemd] [--disk SIZE]... [--rw DIR]... -- COMMAND...
# Runs COMMAND as root in a throw-away QEMU guest whose kernel has device-mapper, XFS and btrfs
# (this host's kernel has no device-mapper). The guest's root is the host's / over 9p, read-only,
# under a tmpfs overlay, so guest writes vanish with it; --rw DIR shares a host folder writable at
# the same path. Each --disk SIZE is a fresh sparse raw image (/dev/vda, /dev/vdb, ... in order);
# SIZE may be prefixed with "qcow2:" for sizes beyond what the host's file system allows.
# --systemd boots systemd as PID 1 (the host's units and configuration, under the overlay) into a
# target that holds only COMMAND's service; without it COMMAND runs under a plain shell as PID 1.
# The exit status is COMMAND's; 125 means the guest failed before COMMAND finished.
# Env: KV_GUEST_CACHE (/var/cache/kalvor/guest), KV_GUEST_MEM (MiB, 1024).
set -euo pipefail
CACHE=${KV_GUEST_CACHE:-/var/cache/kalvor/guest}
here=$(cd "$(dirname "$0")" && pwd)
die() { echo "run_in_guest: $*" >&2; exit 125; }
usage="usage: $0 [--systemd] [--disk SIZE]... [--rw DIR]... -- COMMAND..."
disks=() rwdirs=() systemd=0
while [ $# -gt 0 ]; do
  case $1 in
    --disk) disks+=("$2"); shift 2 ;;
    --rw) rwdirs+=("$(realpath "$2")"); shift 2 ;;
    --systemd) systemd=1; shift ;;
    --) shift; break ;;
    *) die "$usage" ;;
  esac
done
[ $# -gt 0 ] || die "$usage"
[ "$(id -u)" = 0 ] || die "must run as root"
[ -e "$CACHE/current/initrd.img" ] || bash "$here/prepare_cache.sh" >&2 || die "no guest kernel"
k=$(readlink -f "$CACHE/current"); kver=${k##*/}

T=$(mktemp -d -t kvguest.XXXXXX); qpid=
trap '[ -z "$qpid" ] || { kill $qpid; wait $qpid; } 2>/dev/null; rm -rf "$T"' EXIT
trap 'exit 130' INT TERM HUP
args=()
for i in "${!disks[@]}"; do
  case ${disks[$i]} in
    qcow2:*) qemu-img create -q -f qcow2 "$T/disk$i.img" "${disks[$i]#qcow2:}"; fmt=qcow2 ;;
    *) truncate -s "${disks[$i]}" "$T/disk$i.img"; fmt=raw ;;
  esac
  args+=(-drive "file=$T/disk$i.img,if=virtio,format=$fmt,cache=unsafe")
done
# The appliance's own logs start empty in the guest, as in the sandbox: a host's (a permission log
# of any size) stays out of its view. Removed in the guest's overlay only; the host keeps its files.
mounts="rm -f /var/log/kalvor_* /var/log/kalvor-*; "
for i in "${!rwdirs[@]}"; do
  args+=(-fsdev "local,id=rw$i,path=${rwdirs[$i]},security_model=none" -device "virtio-9p-pci,fsdev=rw$i,mount_tag=rw$i")
  mounts+="mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 rw$i $(printf %q "${rwdirs[$i]}"); "
done
# The guest console is a terminal; unless we are interactive, COMMAND must not see one.
redir=""; [ -t 0 ] && [ -t 1 ] || redir="</dev/null 2>&1 | cat"
cat > "$T/command" <<STAGE
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
export DM_DISABLE_UDEV=1   # no udev: libdevmapper and LVM create the /dev nodes themselves
$(for v in ${KV_GUEST_ENV:-}; do printf 'export %q\n' "$v=${!v}"; done)
cd $(printf %q "$PWD") && $(printf '%q ' "$@") $redir
echo \${PIPESTATUS[0]} > /run/vm/rc
stty -onlcr   # waits until all output has left the serial port
busybox poweroff -f
STAGE
if [ "$systemd" = 0 ]; then
  printf '%s\n' "$mounts" "exec /bin/bash /run/vm/command" > "$T/stage2"
else
  # COMMAND runs as the only job of the boot target, on the console the plain mode gives it;
  # systemd's own messages go to the kernel's console (the kernel log).
  cat > "$T/stage2" <<STAGE
$mounts
mkdir -p /run/systemd/system
cat > /run/systemd/system/kvguest.target <<UNIT
[Unit]
Description=run_in_guest command
Wants=kvguest.service
AllowIsolate=yes
UNIT
cat > /run/systemd/system/kvguest.service <<UNIT
[Unit]
Description=run_in_guest command
After=basic.target
[Service]
Type=oneshot
ExecStart=/bin/bash /run/vm/command
StandardInput=tty-force
StandardOutput=tty
StandardError=tty
TTYPath=/dev/ttyS0
TTYReset=no
TTYVHangup=no
UNIT
exec /lib/systemd/systemd --system --unit=kvguest.target
STAGE
fi
# /dev/kvm without a hardware module (a software nested hypervisor) cannot run this kernel fast.
accel=tcg; cpu=max
if [ -w /dev/kvm ] && grep -qsE '^kvm_(intel|amd) ' /proc/modules; then accel=kvm; cpu=host; fi
qemu-system-x86_64 -M pc -accel "$accel" -cpu $cpu -smp 1 -m "${KV_GUEST_MEM:-1024}" \
  -nodefaults -no-user-config -display none -no-reboot -bios /usr/share/qemu/qboot.rom \
  -kernel "$k/vmlinux" -initrd "$k/initrd.img" \
  -append "console=ttyS1 panic=-1 quiet VM_MODULES=$k/lib/modules/$kver" \
  -serial stdio -serial "file:$T/kernel.log" "${args[@]}" \
  -fsdev local,id=hostroot,path=/,readonly=on,security_model=none,multidevs=remap \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
  -fsdev local,id=vmctl,path="$T",security_model=none \
  -device virtio-9p-pci,fsdev=vmctl,mount_tag=vmctl <&0 &
qpid=$!; wait $qpid || true; qpid=
[ -s "$T/rc" ] || { tail -n 30 "$T/kernel.log" >&2; die "guest died before COMMAND finished"; }
exit "$(cat "$T/rc")"
