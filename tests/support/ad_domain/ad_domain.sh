#!/bin/bash
# ad_domain.sh - a throw-away, real Samba AD domain controller and a domain-member namespace
# for tests of tools that join a domain, store its credentials or look its users up.
#
# usage: ad_domain.sh [--join] [--fresh] -- COMMAND [ARGS...]
#
#   DC     : 198.51.100.10 dc1.corp.example, realm CORP.EXAMPLE, NetBIOS domain CORP
#   member : 198.51.100.20 member1.corp.example, wired to the DC by a veth pair.
#
#   COMMAND runs as root in the member's own mount/ipc/pid/net/uts namespaces, with an /etc
#   overlay (hosts, resolv.conf, krb5.conf, samba/smb.conf for membership, nsswitch.conf with
#   winbind) and private tmpfs on /run, /tmp, /var/lib/samba, /var/cache/samba and /var/log.
#   Its environment names the domain:
#     AD_DC_IP AD_DC_HOST AD_REALM AD_DOMAIN AD_DNS_DOMAIN AD_MEMBER_IP
#     AD_ADMIN_USER AD_ADMIN_PASSWORD_FILE        (administrator; the file is the member's copy)
#     AD_TEST_USERS AD_TEST_GROUP AD_TEST_USER_PASSWORD_FILE   ("alice bob" in "engineers")
#     AD_DC_SOCKET AD_DC_EXEC  run a command on the DC: "$AD_DC_EXEC" samba-tool user list
#                              (standard input, output and status pass through; Python tests
#                              import ad_domain.py from this folder instead)
#     KRB5CCNAME               a credential cache under the member's /run
#   --join   join the member (net ads join, net setauthuser) and start winbindd first
#   --fresh  provision the DC again instead of restoring the cached one
#
#   Exit status is COMMAND's (2 when the harness cannot run, 1 when the domain fails to come
#   up). Every process, mount, interface and namespace is gone when the script returns: all of
#   it lives in one private PID namespace whose end kills the rest. The provisioned DC (a tar
#   of its /var/lib/samba and configuration, plus its passwords, root-only) is cached under
#   $AD_DOMAIN_CACHE (default /var/cache/kalvor/ad-domain), keyed by the Samba version; each
#   run restores a fresh copy (a DC that a member has left refuses the same member's DNS
#   update, so copies are never shared between runs).
#
# Needs root and the Debian packages installed by scripts/bootstrap.sh: samba
# samba-ad-provision samba-dsdb-modules samba-vfs-modules winbind libnss-winbind krb5-user
# bind9-dnsutils ldb-tools (plus util-linux, iproute2, python3).
set -euo pipefail

REALM=CORP.EXAMPLE DOMAIN=CORP DNSDOMAIN=corp.example
DC_NAME=dc1 DC_IP=198.51.100.10 MEMBER_NAME=member1 MEMBER_IP=198.51.100.20
REVZONE=100.51.198.in-addr.arpa
TEST_USERS="alice bob" TEST_GROUP=engineers
CACHE_DIR=${AD_DOMAIN_CACHE:-/var/cache/kalvor/ad-domain}
CACHE_VERSION=1
PY=/usr/bin/python3
SELF=$(readlink -f "$0")
HERE=$(dirname "$SELF")
DCCONF=/etc/samba/dc.conf          # the DC's configuration never collides with a member smb.conf
MEMBER_RUN=/run/ad-domain          # the member's view: password copies and the DC socket

log() { local t=$(( (${EPOCHREALTIME/./} - ${AD_DOMAIN_T0/./}) / 10000 ))
        printf '[ad-domain %3d.%02ds] %s\n' $((t / 100)) $((t % 100)) "$*" >&2; }
die() { log "ERROR: $*"; exit 1; }

# ---------------------------------------------------------------------------------------
# PID 1 of the DC or member namespace: private /etc overlay and tmpfs state, then reap.
hold_main() {
  mount --make-rprivate /
  mount -t tmpfs -o mode=0755 tmpfs /run
  mkdir -p /run/.ad-domain/etc-upper /run/.ad-domain/etc-work
  mount -t overlay overlay \
    -o lowerdir=/etc,upperdir=/run/.ad-domain/etc-upper,workdir=/run/.ad-domain/etc-work /etc
  for d in /var/lib/samba /var/cache/samba /var/log; do mount -t tmpfs -o mode=0755 tmpfs "$d"; done
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  install -d -m 0755 /run/samba /run/lock /var/log/samba
  install -d -m 0700 /var/lib/samba/private
  hostname "$1"
  ip link set lo up
  exec "$PY" -c '
import os, signal, sys
signal.signal(signal.SIGINT, signal.SIG_IGN)   # a Ctrl-C on a terminal must not end the
signal.signal(signal.SIGHUP, signal.SIG_IGN)   # namespace before the teardown has run
sigs = {signal.SIGCHLD, signal.SIGTERM}
for s in sigs: signal.signal(s, lambda *a: None)
signal.pthread_sigmask(signal.SIG_BLOCK, sigs)
open("/run/.ad-domain/ready", "w").close()
while True:
    while True:                      # reap every orphan (daemons re-parent to us)
        try: pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError: break
        if pid == 0: break
    if signal.sigwaitinfo(sigs).si_signo != signal.SIGCHLD: sys.exit(0)'
}

# ---------------------------------------------------------------------------------------
# PID 1 of the outer sandbox (its own mount/ipc/pid/net/uts namespaces).
DC_PID= MB_PID= HOLDERS=() CACHE_KEY= ENTRY= DC_EXEC_PID=
in_ns() { local p=$1; shift; nsenter -t "$p" -a -- "$@"; }
dc()    { in_ns "$DC_PID" bash -euo pipefail -c "$1"; }
put()   { in_ns "$2" bash -c 'umask 077; cat > "$1"; chmod "$2" "$1"' _ "$1" "${3:-0644}"; } # PATH PID [MODE] <data

spawn() { # HOSTNAME -> REPLY = pid of the new namespace's PID 1
  unshare --mount --ipc --pid --fork --mount-proc --net --uts --kill-child -- \
    "$SELF" --_hold "$1" &
  local u=$! c= i
  HOLDERS+=("$u")
  for i in $(seq 250); do
    c=$(cat /proc/$u/task/$u/children 2>/dev/null || true); c=${c%% *}
    [ -n "$c" ] && nsenter -t "$c" -m -- test -e /run/.ad-domain/ready 2>/dev/null && break
    c=
    sleep 0.02
  done
  [ -n "$c" ] || die "namespace for $1 did not come up"
  REPLY=$c
}

stop_all_in() { # PID: TERM (then KILL) every process of that pid namespace but its PID 1
  [ -n "$1" ] || return 0
  in_ns "$1" "$PY" -c '
import os, signal, time
me = os.getpid()
def others():
    res = []
    for d in os.listdir("/proc"):
        if d.isdigit() and int(d) not in (1, me):
            try: state = open(f"/proc/{d}/stat").read().rsplit(")", 1)[1].split()[0]
            except OSError: continue
            if state != "Z": res.append(int(d))
    return res
for sig, grace in ((signal.SIGTERM, 5.0), (signal.SIGKILL, 2.0)):
    pids = others()
    if not pids: break
    for p in pids:
        try: os.kill(p, sig)
        except ProcessLookupError: pass
    end = time.time() + grace
    while time.time() < end and others(): time.sleep(0.05)' || true
}

stop_dc() { # TERM the samba master by its pid file; it stops its children
  [ -n "$DC_PID" ] || return 0
  dc 'p=$(cat /run/samba/samba.pid 2>/dev/null) || exit 0
      kill -TERM "$p" 2>/dev/null || exit 0
      for i in $(seq 150); do kill -0 "$p" 2>/dev/null || exit 0; sleep 0.1; done
      echo "samba $p did not stop" >&2' || true
}

teardown() {
  local rc=$?
  trap - EXIT INT TERM
  log "teardown (exit status $rc)"
  [ -z "$DC_EXEC_PID" ] || kill -TERM "$DC_EXEC_PID" 2>/dev/null || true
  stop_all_in "$MB_PID"            # winbindd, samba-dcerpcd, whatever COMMAND left behind
  stop_dc
  stop_all_in "$DC_PID"
  [ -z "$MB_PID$DC_PID" ] || kill -TERM $MB_PID $DC_PID 2>/dev/null || true
  wait 2>/dev/null || true
  log "done"
  exit "$rc"
}

wait_dc_ready() {
  dc "for i in \$(seq 600); do
        if ss -Hltn 'sport = :88' | grep -q . && ss -Hltn 'sport = :445' | grep -q . &&
           ss -Hltn 'sport = :135' | grep -q . &&
           host -W 1 -t SRV _ldap._tcp.$DNSDOMAIN $DC_IP >/dev/null 2>&1 &&
           ldbsearch -H ldap://$DC_IP -s base -b '' defaultNamingContext >/dev/null 2>&1
        then exit 0; fi
        sleep 0.1
      done
      tail -20 /var/log/samba/log.samba >&2; exit 1" || die "DC did not become ready"
}

start_dc() { dc "samba -s $DCCONF -D"; wait_dc_ready; }

dc_runtime_files() {
  dc "cp /var/lib/samba/private/krb5.conf /etc/krb5.conf
      printf 'search $DNSDOMAIN\nnameserver $DC_IP\n' > /etc/resolv.conf
      printf '127.0.0.1\tlocalhost\n$DC_IP\t$DC_NAME.$DNSDOMAIN $DC_NAME\n' > /etc/hosts"
}

provision_dc() { # fresh DC + users + reverse zone, then a new cache entry
  local new
  new=$(mktemp -d "$CACHE_DIR/.new.XXXXXX")
  ( umask 077
    printf 'Adm-%s-9x\n' "$(head -c 18 /dev/urandom | base64 | tr -d '/+=')" > "$new/admin.pass"
    printf 'Usr-%s-7y\n' "$(head -c 18 /dev/urandom | base64 | tr -d '/+=')" > "$new/user.pass" )
  log "provisioning $REALM (samba-tool domain provision)"
  # No nameserver during provision: else the DC's DNS forwarder would point back at itself.
  dc "echo 'search $DNSDOMAIN' > /etc/resolv.conf; : > $DCCONF
      samba-tool domain provision -s $DCCONF --realm=$REALM --domain=$DOMAIN \
        --server-role=dc --dns-backend=SAMBA_INTERNAL --host-name=$DC_NAME \
        --host-ip=$DC_IP --option='interfaces=lo eth0' --option='bind interfaces only=yes' \
        > /var/log/samba/provision.log 2>&1 || { tail -30 /var/log/samba/provision.log >&2; exit 1; }"
  log "admin password (on standard input), password policy, users, group"
  # No --adminpass: an argument list is readable by anyone. samba-tool reads a pipe instead.
  in_ns "$DC_PID" bash -euo pipefail -c "
      read -r apw <&3; read -r upw <&4
      C='-s $DCCONF'
      samba-tool domain passwordsettings set \$C --max-pwd-age=0 --min-pwd-age=0 >/dev/null
      printf '%s\n%s\n' \"\$apw\" \"\$apw\" | samba-tool user setpassword administrator \$C >/dev/null 2>&1
      for u in $TEST_USERS; do
        printf '%s\n%s\n' \"\$upw\" \"\$upw\" |
          samba-tool user create \$u \$C --given-name=\$u --surname=Test >/dev/null 2>&1
      done
      samba-tool group add $TEST_GROUP \$C >/dev/null
      samba-tool group addmembers $TEST_GROUP \$(echo $TEST_USERS | tr ' ' ,) \$C >/dev/null" \
    3<"$new/admin.pass" 4<"$new/user.pass"
  dc_runtime_files
  log "first DC start (TLS keys are generated once, then cached)"
  start_dc
  log "reverse zone $REVZONE + PTR records"
  dc "C='-s $DCCONF'
      samba-tool dns zonecreate 127.0.0.1 $REVZONE -P \$C >/dev/null
      samba-tool dns add 127.0.0.1 $REVZONE ${DC_IP##*.} PTR $DC_NAME.$DNSDOMAIN -P \$C >/dev/null
      samba-tool dns add 127.0.0.1 $REVZONE ${MEMBER_IP##*.} PTR $MEMBER_NAME.$DNSDOMAIN -P \$C >/dev/null"
  log "stopping DC, writing cache entry $ENTRY"
  stop_dc
  dc "umask 077; tar -C / --xattrs --xattrs-include='*' --acls --warning=no-file-ignored \
        -cf $new/dc.tar var/lib/samba ${DCCONF#/}"
  echo "$CACHE_KEY" > "$new/key"
  rm -rf "$ENTRY.old"; if [ -d "$ENTRY" ]; then mv "$ENTRY" "$ENTRY.old"; fi
  mv "$new" "$ENTRY"; rm -rf "$ENTRY.old"
}

setup_member() {
  put /etc/hosts "$MB_PID" <<EOT
127.0.0.1	localhost
$MEMBER_IP	$MEMBER_NAME.$DNSDOMAIN $MEMBER_NAME
$DC_IP	$DC_NAME.$DNSDOMAIN $DC_NAME
EOT
  put /etc/resolv.conf "$MB_PID" <<EOT
search $DNSDOMAIN
nameserver $DC_IP
EOT
  put /etc/krb5.conf "$MB_PID" <<EOT
[libdefaults]
	default_realm = $REALM
	dns_lookup_realm = false
	dns_lookup_kdc = true
	rdns = false
	default_ccache_name = FILE:/run/krb5cc_%{uid}
[realms]
	$REALM = {
		kdc = $DC_NAME.$DNSDOMAIN
		admin_server = $DC_NAME.$DNSDOMAIN
	}
[domain_realm]
	.$DNSDOMAIN = $REALM
	$DNSDOMAIN = $REALM
EOT
  in_ns "$MB_PID" mkdir -p /etc/samba
  put /etc/samba/smb.conf "$MB_PID" <<EOT
[global]
	workgroup = $DOMAIN
	realm = $REALM
	security = ads
	netbios name = ${MEMBER_NAME^^}
	kerberos method = secrets and keytab
	winbind use default domain = no
	idmap config * : backend = tdb
	idmap config * : range = 3000-7999
	idmap config $DOMAIN : backend = rid
	idmap config $DOMAIN : range = 10000-999999
	template shell = /bin/bash
	template homedir = /home/%U
	log file = /var/log/samba/log.%m
	logging = file
EOT
  put /etc/nsswitch.conf "$MB_PID" <<EOT
passwd:         files winbind
group:          files winbind
shadow:         files
gshadow:        files
hosts:          files dns
networks:       files
protocols:      db files
services:       db files
ethers:         db files
rpc:            db files
netgroup:       nis
EOT
}

join_member() { # --join: the password is named by PASSWD_FILE, never in argv or environment
  in_ns "$MB_PID" bash -euo pipefail -c "
    export PASSWD_FILE=$MEMBER_RUN/admin.pass
    net ads join -U administrator -S $DC_NAME.$DNSDOMAIN >/dev/null
    net setauthuser -U administrator
    unset PASSWD_FILE
    winbindd -D
    for i in \$(seq 300); do wbinfo -i '$DOMAIN\\${TEST_USERS%% *}' >/dev/null 2>&1 && exit 0; sleep 0.05; done
    exit 1" || die "member join / winbindd failed"
}

restore_or_provision() {
  # One provision at a time per cache: a second run waits, then restores what the first made.
  exec 9>"$CACHE_DIR/.lock"
  flock 9
  rm -rf "$CACHE_DIR"/.new.*       # left by a provision that was killed (we hold the lock)
  if [ "${AD_DOMAIN_FRESH:-0}" = 0 ] && [ -s "$ENTRY/dc.tar" ]; then
    log "restoring cached DC $ENTRY"
    dc "tar -C / --xattrs --xattrs-include='*' --acls -xpf $ENTRY/dc.tar"
  else
    provision_dc
  fi
  exec 9>&-
}

sandbox_main() {
  mount --make-rprivate /
  trap teardown EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  CACHE_KEY="v$CACHE_VERSION samba=$(dpkg-query -W -f '${Version}' samba) $REALM $DOMAIN"
  CACHE_KEY+=" $DC_NAME=$DC_IP $MEMBER_NAME=$MEMBER_IP"
  ENTRY=$CACHE_DIR/dc-$(md5sum <<<"$CACHE_KEY" | cut -c1-12)
  mkdir -p "$CACHE_DIR"; chmod 700 "$CACHE_DIR"

  spawn "$DC_NAME";     DC_PID=$REPLY
  spawn "$MEMBER_NAME"; MB_PID=$REPLY
  ip link add ad-dc type veth peer name ad-member
  ip link set ad-dc netns "$DC_PID"
  ip link set ad-member netns "$MB_PID"
  nsenter -t "$DC_PID" -n sh -c "ip link set ad-dc name eth0 &&
      ip addr add $DC_IP/24 dev eth0 && ip link set eth0 up"
  nsenter -t "$MB_PID" -n sh -c "ip link set ad-member name eth0 &&
      ip addr add $MEMBER_IP/24 dev eth0 && ip link set eth0 up"
  log "namespaces + veth up"

  restore_or_provision
  # the member's own copies of the passwords (its /run is a private tmpfs)
  in_ns "$MB_PID" install -d -m 0700 "$MEMBER_RUN"
  put "$MEMBER_RUN/admin.pass" "$MB_PID" 0600 < "$ENTRY/admin.pass"
  put "$MEMBER_RUN/user.pass" "$MB_PID" 0600 < "$ENTRY/user.pass"
  dc_runtime_files
  log "starting samba AD DC"
  start_dc
  log "DC ready"
  setup_member
  # The socket is made in the member's /run through its PID 1's root.
  "$PY" "$HERE/dc_exec.py" serve "/proc/$MB_PID/root$MEMBER_RUN/dc.sock" "$DC_PID" &
  DC_EXEC_PID=$!
  for _ in $(seq 100); do in_ns "$MB_PID" test -S "$MEMBER_RUN/dc.sock" && break; sleep 0.02; done
  in_ns "$MB_PID" test -S "$MEMBER_RUN/dc.sock" || die "DC command socket did not come up"
  if [ "${AD_DOMAIN_JOIN:-0}" = 1 ]; then
    join_member
    log "member joined, winbindd answering"
  fi
  log "running: $*"
  set +e
  nsenter -t "$MB_PID" -a --wd="$PWD" -- env \
    AD_DC_IP="$DC_IP" AD_DC_HOST="$DC_NAME.$DNSDOMAIN" AD_REALM="$REALM" AD_DOMAIN="$DOMAIN" \
    AD_DNS_DOMAIN="$DNSDOMAIN" AD_MEMBER_IP="$MEMBER_IP" \
    AD_ADMIN_USER=administrator AD_ADMIN_PASSWORD_FILE="$MEMBER_RUN/admin.pass" \
    AD_TEST_USERS="$TEST_USERS" AD_TEST_GROUP="$TEST_GROUP" \
    AD_TEST_USER_PASSWORD_FILE="$MEMBER_RUN/user.pass" \
    AD_DC_SOCKET="$MEMBER_RUN/dc.sock" AD_DC_EXEC="$HERE/dc_exec.py" \
    KRB5CCNAME=FILE:/run/krb5cc_0 TMPDIR=/tmp "$@"
  local rc=$?
  set -e
  log "command exited with $rc"
  exit "$rc"
}

# ---------------------------------------------------------------------------------------
host_main() {
  local join=0 fresh=0 c
  local usage="usage: $0 [--join] [--fresh] -- COMMAND [ARGS...]"
  while [ $# -gt 0 ]; do
    case $1 in
      --join) join=1 ;;
      --fresh) fresh=1 ;;
      --) shift; break ;;
      -h|--help) sed -n '2,32p' "$SELF"; exit 0 ;;
      *) echo "$usage" >&2; exit 2 ;;
    esac
    shift
  done
  [ $# -gt 0 ] || { echo "$usage" >&2; exit 2; }
  [ "$(id -u)" = 0 ] || { echo "ad_domain: must run as root" >&2; exit 2; }
  for c in samba samba-tool net winbindd wbinfo kinit host ldbsearch unshare nsenter ip ss tar flock; do
    command -v "$c" >/dev/null ||
      { echo "ad_domain: missing $c: run scripts/bootstrap.sh" >&2; exit 2; }
  done
  [ -e /usr/lib/x86_64-linux-gnu/samba/vfs/acl_xattr.so ] ||
    { echo "ad_domain: missing samba-vfs-modules (provision needs acl_xattr): run scripts/bootstrap.sh" >&2; exit 2; }
  [ -e /usr/lib/x86_64-linux-gnu/libnss_winbind.so.2 ] ||
    { echo "ad_domain: missing libnss-winbind: run scripts/bootstrap.sh" >&2; exit 2; }
  export AD_DOMAIN_T0=$EPOCHREALTIME AD_DOMAIN_JOIN=$join AD_DOMAIN_FRESH=$fresh
  # One namespace tree: when its PID 1 exits, everything inside it is gone.
  exec unshare --mount --ipc --pid --fork --mount-proc --net --uts --kill-child -- \
    "$SELF" --_sandbox "$@"
}

case "${1:-}" in
  --_hold)    shift; hold_main "$@" ;;
  --_sandbox) shift; sandbox_main "$@" ;;
  *)          host_main "$@" ;;
esac
