#!/usr/bin/env bash
# Prepares the Samba source tree whose internal headers the VFS module compiles against.
# The headers (includes.h, smbd/smbd.h, vfs.h, config.h and the generated ones they pull in)
# ship in no binary package: fetch the source of the installed Samba, configure it against the
# system libraries and generate only the headers the module needs.
#
# The prepared tree is cached outside the clone, keyed by the installed version, so a second
# run (or a second clone) only confirms it. Prints the tree's path on its last line.
#
# usage: prepare_samba.sh [--print-dir]
#   --print-dir  print where the tree for the installed Samba is (or would be) and exit
set -euo pipefail

CACHE_ROOT=${KV_SAMBA_CACHE:-/var/cache/kalvor}
BUILD_PACKAGES=(dpkg-dev libparse-yapp-perl libacl1-dev libkrb5-dev libcmocka-dev flex bison
  libkeyutils-dev libbsd-dev libcap-dev libtasn1-6-dev libtasn1-bin libreadline-dev
  libgnutls28-dev libtalloc-dev libtevent-dev libtdb-dev libldb-dev libpopt-dev libtirpc-dev
  zlib1g-dev libicu-dev python3 perl)
# Header targets the module's includes reach (generated IDL headers, status tables, parameters).
WAF_TARGETS=PIDL_LSA,PIDL_AUTH,PIDL_KRB5PAC,PIDL_NETLOGON,PIDL_SAMR,PIDL_SERVER_ID,PIDL_MISC,PIDL_FILE_ID,PIDL_SMB2_LEASE_STRUCT,PIDL_SECURITY,PIDL_SMB_ACL,ntstatus_generated,werror_generated,param_local.h,s3_param_proto_h

version=$(dpkg-query -W -f='${Version}' samba-dev 2>/dev/null || true)
if [ -z "$version" ]; then
  echo "prepare_samba: samba-dev is not installed (run scripts/bootstrap.sh first)" >&2
  exit 1
fi
# "2:4.17.12+dfsg-0+deb12u4" -> "4.17.12+dfsg-0+deb12u4" (no colon in a folder name)
tree="$CACHE_ROOT/samba-${version#*:}"

if [ "${1:-}" = "--print-dir" ]; then
  echo "$tree"
  exit 0
fi

export PYTHON=/usr/bin/python3 PYTHONHASHSEED=1
if [ -f "$tree/.kalvor-prepared" ]; then
  # The stamp holds the header targets generated; a longer list only adds the missing ones.
  if [ "$(cat "$tree/.kalvor-prepared")" != "$WAF_TARGETS" ]; then
    (cd "$tree" && buildtools/bin/waf build "--targets=$WAF_TARGETS" >"$tree/.kalvor-build.log" 2>&1) \
      || { tail -40 "$tree/.kalvor-build.log" >&2; exit 1; }
    echo "$WAF_TARGETS" > "$tree/.kalvor-prepared"
  fi
  echo "prepare_samba: headers already prepared"
  echo "$tree"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive

# A deb-src entry for every Debian source the machine already uses for its release.
add_deb_src() {
  local out=/etc/apt/sources.list.d/kalvor-deb-src.sources
  [ -f "$out" ] && return 0
  python3 - "$out" <<'PY'
import glob, os, re, sys
out = sys.argv[1]
codename = ""
for line in open("/etc/os-release"):
    if line.startswith("VERSION_CODENAME="):
        codename = line.split("=", 1)[1].strip().strip('"')
stanzas, have_src = [], set()
def take(types, uris, suites, comps, signed):
    if not any(s == codename or s.startswith(codename + "-") for s in suites):
        return
    for u in uris:
        key = (u, tuple(suites))
        if "deb-src" in types:
            have_src.add(key)
        elif "deb" in types:
            stanzas.append((u, suites, comps, signed))
for path in glob.glob("/etc/apt/sources.list.d/*.sources"):
    if os.path.abspath(path) == os.path.abspath(out):
        continue
    for block in re.split(r"\n\s*\n", open(path).read()):
        fields = {}
        for line in block.splitlines():
            if line.startswith("#") or ":" not in line:
                continue
            k, v = line.split(":", 1)
            fields[k.strip().lower()] = v.split()
        if fields.get("enabled", ["yes"])[0].lower() == "no":
            continue
        take(fields.get("types", []), fields.get("uris", []), fields.get("suites", []),
             fields.get("components", []), fields.get("signed-by", []))
for path in ["/etc/apt/sources.list"] + glob.glob("/etc/apt/sources.list.d/*.list"):
    if not os.path.exists(path):
        continue
    for line in open(path):
        line = re.sub(r"\[[^]]*\]", "", line.split("#", 1)[0]).split()
        if len(line) >= 3 and line[0] in ("deb", "deb-src"):
            take([line[0]], [line[1]], [line[2]], line[3:], [])
blocks = []
for u, suites, comps, signed in stanzas:
    if (u, tuple(suites)) in have_src:
        continue
    b = "Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n" % (u, " ".join(suites), " ".join(comps))
    if signed:
        b += "Signed-By: %s\n" % " ".join(signed)
    blocks.append(b)
with open(out, "w") as f:
    f.write("# Source packages for the Samba module's header preparation (scripts/prepare_samba.sh).\n")
    f.write("\n".join(blocks))
PY
  apt-get update
}

missing=()
for p in "${BUILD_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

add_deb_src

mkdir -p "$CACHE_ROOT"
work=$(mktemp -d "$CACHE_ROOT/.prepare.XXXXXX")
trap 'rm -rf "$work"' EXIT
(
  cd "$work"
  apt-get source --download-only "samba=$version" >/dev/null || apt-get source --download-only "samba=$version"
  dpkg-source --no-check -x ./*.dsc src >/dev/null
)
src="$work/src"
cd "$src"
echo "prepare_samba: configuring Samba $version (system libraries, headers only)"
./configure --prefix=/usr --libdir=/usr/lib/x86_64-linux-gnu \
  --with-privatelibdir=/usr/lib/x86_64-linux-gnu/samba \
  --with-modulesdir=/usr/lib/x86_64-linux-gnu/samba \
  --sysconfdir=/etc --localstatedir=/var --enable-fhs \
  --bundled-libraries=NONE --without-ldb-lmdb '--with-shared-modules=!vfs_snapper' \
  --disable-python --without-ad-dc --without-json --without-ads --without-ldap \
  --without-libarchive --without-gpgme --disable-cups --disable-iprint --without-pam \
  --without-systemd --without-lttng --disable-glusterfs --disable-cephfs \
  --disable-spotlight \
  >"$work/configure.log" 2>&1 || { tail -40 "$work/configure.log" >&2; exit 1; }
echo "prepare_samba: generating headers"
buildtools/bin/waf build "--targets=$WAF_TARGETS" >"$work/build.log" 2>&1 \
  || { tail -40 "$work/build.log" >&2; exit 1; }
test -f bin/default/include/config.h
echo "$WAF_TARGETS" > .kalvor-prepared
rm -rf "$tree"
mv "$src" "$tree"
echo "prepare_samba: prepared"
echo "$tree"
