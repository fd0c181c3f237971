#!/bin/bash
# Prepares the guest kernel for the storage tests: Debian's own kernel package is unpacked (never
# installed into the host's /boot), its uncompressed image extracted and a small busybox
# initramfs built with the virtio, 9p, overlay and device-mapper modules. The result lives
# outside the clone, keyed by kernel version: $KV_GUEST_CACHE/<version>, with "current" naming it.
# Idempotent and safe to run concurrently (one lock).
set -euo pipefail
CACHE=${KV_GUEST_CACHE:-/var/cache/kalvor/guest}
die() { echo "prepare_cache: $*" >&2; exit 1; }
here=$(cd "$(dirname "$0")" && pwd)

build() {
  apt-get update -qq || true   # the kernel package named by stale lists may be gone
  local kpkg kver k off
  kpkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {k = $2} END {print k}')
  [ -n "$kpkg" ] || die "cannot resolve linux-image-amd64"
  kver=${kpkg#linux-image-}; k=$CACHE/$kver
  rm -rf "$k"; mkdir -p "$k/initrd/mod"; cd "$k"
  apt-get -qq download "$kpkg"; dpkg-deb -x "$kpkg"_*.deb .; rm -f "$kpkg"_*.deb
  rm -rf lib/modules/"$kver"/kernel/{sound,drivers/{gpu,media,infiniband,net/wireless,net/ethernet}}
  depmod -b . "$kver"
  # The uncompressed image boots through its PVH entry, saving the in-guest decompression.
  off=$(LC_ALL=C grep -m1 -obUaP '\xfd7zXZ\x00' boot/vmlinuz-"$kver" | awk -F: 'NR == 1 {print $1}')
  tail -c +$((off + 1)) boot/vmlinuz-"$kver" | xz -dcq --single-stream > vmlinux || true
  [ "$(head -c 4 vmlinux | tail -c 3)" = ELF ] || die "could not extract vmlinux"
  rm -rf boot
  cd initrd; mkdir -p bin dev proc sys lower upper newroot; cp /bin/busybox bin/
  modprobe -d "$k" -S "$kver" -a --show-depends virtio_pci 9pnet_virtio 9p overlay virtio_blk dm_mod |
    awk '$1 == "insmod" && !seen[$2]++ {print $2}' | while read -r m; do cp "$m" mod/; echo "${m##*/}" >> mod/order; done
  # Character devices whose module loads on first open (/dev/btrfs-control, /dev/loop-control).
  awk '!/^#/ {split(substr($3, 2), n, ":"); print $2, substr($3, 1, 1), n[1], n[2]}' \
    "$k/lib/modules/$kver/modules.devname" > devnodes
  cp "$here/guest_init.sh" init
  chmod +x init; find . | busybox cpio -o -H newc 2>/dev/null > ../initrd.img; cd ..; rm -rf initrd
  ln -sfn "$kver" "$CACHE/current"
}

[ "$(id -u)" = 0 ] || die "must run as root"
mkdir -p "$CACHE"
exec 9> "$CACHE/.lock"
flock 9
if [ ! -e "$CACHE/current/initrd.img" ] || [ ! -e "$CACHE/current/vmlinux" ]; then
  build
fi
echo "prepare_cache: guest kernel $(readlink "$CACHE/current") ready in $CACHE"
