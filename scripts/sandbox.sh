#!/usr/bin/env bash
# Runs a command in a private mount + IPC + PID namespace (optionally network too) in which the
# appliance's fixed paths are private: /etc is an overlay, /run (with /run/lock/subsys), /var/log,
# /dev/shm and /kalvor are fresh tmpfs. Everything started inside dies with the namespace, and
# the sandbox keeps no scratch folder on the host, so a killed run leaves nothing behind but
# empty mount points.
#
# usage: sandbox.sh [--net] [--syslog FILE] [--tmpfs DIR]... [--overlay DIR]... [--] command [args...]
#   --net          own network namespace with loopback up
#   --syslog FILE  private /dev whose /dev/log is a listener appending each syslog datagram to FILE
#   --tmpfs DIR    an extra empty tmpfs (DIR is created on the host if missing)
#   --overlay DIR  an extra overlay, so writes below DIR stay inside the sandbox
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = "--inner" ]; then
  shift
  net=0; syslog=""; tmpfs=(); overlays=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --net) net=1; shift ;;
      --syslog) syslog=$2; shift 2 ;;
      --tmpfs) tmpfs+=("$2"); shift 2 ;;
      --overlay) overlays+=("$2"); shift 2 ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  mount --make-rprivate /
  # The sandbox's own scratch space lives on the namespace's /run: nothing of it is on the host,
  # so even a run killed outright leaves no folder behind.
  mount -t tmpfs tmpfs /run
  mkdir -p /run/lock/subsys
  T=/run/.kvsandbox
  mkdir -m 700 "$T"
  overlay() {
    local dir=$1 n
    n=$(echo "$dir" | tr / _)
    mkdir -p "$T/ov$n/u" "$T/ov$n/w"
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$T/ov$n/u,workdir=$T/ov$n/w" "$dir"
  }
  overlay /etc
  for d in "${overlays[@]}"; do mkdir -p "$d"; overlay "$d"; done
  mount -t tmpfs tmpfs /var/log
  mkdir -p /kalvor
  mount -t tmpfs tmpfs /kalvor
  for d in "${tmpfs[@]}"; do mkdir -p "$d"; mount -t tmpfs tmpfs "$d"; done
  if [ -n "$syslog" ]; then
    # /dev/log does not exist on the host and /dev is shared: build a private /dev around it.
    mkdir "$T/dev"
    mount -t tmpfs -o mode=755 tmpfs "$T/dev"
    for e in /dev/* /dev/.[!.]*; do
      [ -e "$e" ] || [ -L "$e" ] || continue
      b=$(basename "$e")
      if [ -d "$e" ] && [ ! -L "$e" ]; then
        mkdir "$T/dev/$b"; mount --rbind "$e" "$T/dev/$b"
      else
        cp -a "$e" "$T/dev/$b"
      fi
    done
    : > "$syslog"
    python3 "$here/syslog_sink.py" "$T/log.sock" "$syslog" &
    for _ in $(seq 100); do [ -S "$T/log.sock" ] && break; sleep 0.05; done
    touch "$T/dev/log"
    mount --bind "$T/log.sock" "$T/dev/log"
    mount --rbind "$T/dev" /dev
  fi
  mount -t tmpfs tmpfs /dev/shm
  if [ "$net" = 1 ]; then ip link set lo up; fi
  # The command must not be PID 1 (daemons check their parent); this shell stays as init.
  "$@" &
  child=$!
  set +e
  wait "$child"
  rc=$?
  exit "$rc"
fi

net=()
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --net) net=(--net); args+=("$1"); shift ;;
    --syslog|--tmpfs|--overlay) args+=("$1" "$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: sandbox.sh [--net] [--syslog FILE] [--tmpfs DIR] [--overlay DIR] [--] command [args...]" >&2; exit 2; }
# The one trace on the host: the empty mount point (plus those of --tmpfs/--overlay folders).
mkdir -p /kalvor
set +e
# --kill-child: if unshare itself is killed, the namespace's init goes too, and everything in it.
exec unshare --mount --ipc --pid --fork --kill-child --mount-proc "${net[@]}" bash "$here/sandbox.sh" --inner "${args[@]}" -- "$@"
