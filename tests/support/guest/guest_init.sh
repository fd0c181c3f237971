#!/bin/busybox sh
# First stage inside the guest: modules, /dev, the host's / read-only over 9p under a tmpfs
# overlay, then the second stage written by run_in_guest.sh.
set -e
/bin/busybox --install -s /bin; export PATH=/bin
mount -t proc proc /proc; mount -t sysfs sysfs /sys; mount -t devtmpfs devtmpfs /dev
for m in $(cat /mod/order); do insmod /mod/$m; done
while read -r p t ma mi; do mkdir -p /dev/$(dirname $p); [ -e /dev/$p ] || mknod /dev/$p $t $ma $mi; done < /devnodes
mkdir /dev/pts /dev/shm; mount -t devpts devpts /dev/pts; mount -t tmpfs tmpfs /dev/shm
ln -s /proc/self/fd /dev/fd; ln -s fd/0 /dev/stdin; ln -s fd/1 /dev/stdout; ln -s fd/2 /dev/stderr
o=trans=virtio,version=9p2000.L,msize=512000
mount -t 9p -o ro,cache=loose,$o hostroot /lower
mount -t tmpfs -o mode=755 tmpfs /upper; mkdir /upper/u /upper/w
mount -t overlay -o lowerdir=/lower,upperdir=/upper/u,workdir=/upper/w overlay /newroot
mount -t tmpfs -o mode=755 tmpfs /newroot/run; mkdir /newroot/run/vm
mount -t 9p -o $o vmctl /newroot/run/vm
mkdir -p /newroot/lib/modules; ln -s "$VM_MODULES" /newroot/lib/modules/   # from the kernel command line
# No udev in the guest: "udevadm settle" must succeed at once.
[ -e /newroot/bin/udevadm ] || ln -s /bin/true /newroot/usr/local/sbin/udevadm
echo kvguest > /proc/sys/kernel/hostname
for d in dev proc sys; do mount --move /$d /newroot/$d; done
exec < /newroot/dev/ttyS0 > /newroot/dev/ttyS0 2>&1   # the command's console; kernel log on ttyS1
stty -onlcr
exec switch_root /newroot /bin/bash /run/vm/stage2
