#!/bin/bash
# package_build.sh SOURCE_DIR BUILD_DIR OUT_DIR
# The packages of the built tree: they build, carry what each must, and lintian finds no error.
set -euo pipefail
src=$1 build=$2 out=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
bash "$src/scripts/package.sh" --prebuilt "$build" "$out"
[ ! -e "$src/../kalvor_1.0.0_amd64.changes" ] || fail "dpkg-buildpackage wrote beside the source tree"
declare -A expect=(
  [kalvor-vfs]="./usr/lib/x86_64-linux-gnu/libkalvorvfs.so ./usr/lib/x86_64-linux-gnu/samba/vfs/kalvor_mac.so"
  [kalvor-sweeper]="./usr/lib/kalvor/sweeper ./lib/systemd/system/kalvor-sweeper.service ./etc/kalvor/sweeper.conf ./etc/logrotate.d/kalvor-sweeper"
  [kalvor-reporting]="./usr/lib/kalvor/reporting ./lib/systemd/system/kalvor-reporting.service ./etc/kalvor/reporting.yaml"
  [kalvor-tools]="./usr/lib/kalvor/evdump ./usr/lib/kalvor/kalvorctl ./usr/lib/kalvor/permdump ./usr/lib/kalvor/ipcclean"
  [kalvor-admin]="./usr/lib/kalvor/storprov ./usr/lib/kalvor/smbconftool ./usr/lib/kalvor/supportpack ./etc/logrotate.d/kalvor-admin"
)
for p in "${!expect[@]}"; do
  deb=$(ls "$out"/${p}_*_amd64.deb)
  files=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in ${expect[$p]}; do grep -qxF "$f" <<<"$files" || fail "$p lacks $f"; done
  ! grep -q '^./usr/local' <<<"$files" || fail "$p installs below /usr/local"
  deps=$(dpkg-deb -f "$deb" Depends)
  grep -q 'libc6' <<<"$deps" || fail "$p: no shared-library dependencies ($deps)"
done
# Captured first: under pipefail, a grep -q that stops reading early can fail its writer.
vfs_deps=$(dpkg-deb -f "$out"/kalvor-vfs_*.deb Depends)
grep -q 'samba (<<' <<<"$vfs_deps" || fail "the module is not pinned to Samba's version"
conffiles=$(dpkg-deb --ctrl-tarfile "$out"/kalvor-sweeper_*.deb | tar -xOf - ./conffiles)
grep -qx /etc/kalvor/sweeper.conf <<<"$conffiles" || fail "sweeper.conf is not a conffile"
# The logrotate rules parse and name only logs that nothing rotates itself.
x=$(mktemp -d); trap 'rm -rf "$x"' EXIT
for p in kalvor-sweeper kalvor-admin; do dpkg-deb -x "$out"/${p}_*.deb "$x"; done
lr=$(logrotate --debug --state "$x/state" "$x"/etc/logrotate.d/kalvor-* 2>&1) || fail "logrotate refuses the rules: $lr"
grep -q "rotating pattern: /var/log/kalvor_perms.log" <<<"$lr" || fail "logrotate does not read the rules: $lr"
! grep -q kalvor_reporting.log "$x"/etc/logrotate.d/* || fail "the agent rotates its own log"
# lintian refuses nothing but errors here; warnings are reported.
lintian --fail-on error --tag-display-limit 0 "$out"/*.changes
echo "package_build: packages in $out"
