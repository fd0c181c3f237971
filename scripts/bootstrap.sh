#!/usr/bin/env bash
# Installs every Debian package the project builds, tests and runs with.
# Idempotent: a second run only confirms that everything is there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git python3 clang libclang-rt-14-dev
  libiniparser-dev libyajl-dev
  libprotobuf-c-dev protobuf-c-compiler protobuf-compiler
  libsqlite3-dev sqlite3 libssl-dev
  libyaml-cpp-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev uuid-dev libsystemd-dev libcli11-dev
  libpugixml-dev libzip-dev libutf8proc-dev libcrypt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  samba samba-dev smbclient libsmbclient-dev
  python3-protobuf python3-cryptography python3-keyrings.alt python3-dbus python3-samba dbus
  python3-shortuuid python3-pycryptodome strace
  # .xlsx workbooks written by an independent implementation in tests
  python3-openpyxl
  util-linux iproute2 iputils-ping procps psmisc attr acl openssl ca-certificates
  # a real AD domain controller and a domain member in tests, driven through a terminal
  samba-ad-provision samba-dsdb-modules samba-vfs-modules winbind libnss-winbind
  krb5-user bind9-dnsutils ldb-tools tmux python3-gi systemd
  # property tests; a DNS peer for the network writers' tests
  librapidcheck-dev dnsmasq-base
  # user look-ups from a passwd file of its own (benchmarks)
  libnss-wrapper
  # storage provisioning: the tools storprov runs, and a QEMU guest whose kernel has
  # device-mapper to run them on
  qemu-system-x86 qemu-utils busybox-static kmod xz-utils lvm2 parted xfsprogs btrfs-progs e2fsprogs
  file virt-what dmidecode
  # the Debian packages (scripts/package.sh) and their checks
  debhelper dpkg-dev fakeroot lintian logrotate
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  # Package scripts must not start smbd/nmbd on the host: deny service starts while installing.
  added_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d; chmod 755 /usr/sbin/policy-rc.d; added_policy=1
  fi
  # libnss-winbind's install script adds winbind to the host's name service switch: the host
  # must keep resolving users from its own files only, so the file is put back, even when the
  # installation fails half-way.
  nss_saved=$(mktemp)
  cp -p /etc/nsswitch.conf "$nss_saved"
  restore() {
    [ "$added_policy" = 1 ] && rm -f /usr/sbin/policy-rc.d
    cmp -s "$nss_saved" /etc/nsswitch.conf || cp -p "$nss_saved" /etc/nsswitch.conf
    rm -f "$nss_saved"
  }
  trap restore EXIT
  apt-get update
  DEBCONF_NONINTERACTIVE_SEEN=true apt-get install -y --no-install-recommends "${missing[@]}"
fi
# Empty mount points are the only traces the sandbox leaves on the host.
mkdir -p /kalvor /orchestrator
echo "bootstrap: all packages present"
bash "$(dirname "$0")/prepare_samba.sh"
# The storage tests' guest kernel and initramfs, cached outside the clone.
bash "$(dirname "$0")/../tests/support/guest/prepare_cache.sh"
