#!/usr/bin/env bash
# Runs a Windows test program under wine with its COM ports on virtual
# serial lines, in a mount namespace of its own in which /dev holds no
# serial device at all: wine's server opens the ports of its clients itself,
# without the interposer, so the real ports must not exist where it looks.
#   wine_serial.sh <virtual line preload library> <program> [args]
#   wine_serial.sh --owner <line owner> <relays> <program> [args]
# Environment: WINEPREFIX (made here on first use; HKLM\Software\Wine\Ports
# maps COM1..COM20 to /dev/qx5-comN, names that exist nowhere outside the
# namespace), QX5SIM_SERIAL (the lines, each "/dev/qx5-comN=...,link=1").
# The first form preloads the virtual line into the wine process, which
# makes lines of its own: every wine process of a run has its own. With
# --owner the lines live in one process outside wine (line_owner.cpp) for
# the whole run, and every wine process preloads the relay to them
# (<relays>: an LD_PRELOAD list, the relay of each word size), so all of
# them, qx5.exe's probe children among them, reach the same remotes.
# A <program> ending in .sh is run by bash inside the namespace (it calls
# wine itself, with the preload in the environment); any other by wine.
# Inside the namespace: a fresh /tmp (no wine server from outside can be
# reached; a checkout under /tmp is bound back at its path) and a /dev of null, zero, random, urandom, the pty devices and
# the links the virtual lines make (ptys of a devpts of its own); the real /dev is unmounted before wine
# starts. The namespace is a user namespace of its own also for root, so
# that wine runs without the machine's privileges: a port another program
# holds in exclusive mode (TIOCEXCL) is refused to wine's server as to any
# user (root would pass it).
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the wine prefix}"
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inside ]; then
  exec unshare --user --map-root-user --mount --propagation private "$0" --inside "$@"
fi
shift
owner=
if [ "${1:-}" = --owner ]; then
  owner=$2
  shift 2
  [ -x "$owner" ] || { echo "wine_serial.sh: no line owner at $owner (build the default preset first)" >&2; exit 1; }
fi
preload=$1; shift
for lib in ${preload//:/ }; do
  [ -f "$lib" ] || { echo "wine_serial.sh: no virtual serial line at $lib (build its preset first)" >&2; exit 1; }
done

# A checkout under /tmp stays in view: it is bound back into the fresh /tmp
# at its own path (through a descriptor opened before the tmpfs hides it;
# mount must not turn the descriptor back into the path).
checkout=$(cd "$here/../.." && pwd -P)
case $checkout in /tmp/*) exec {kept}<"$checkout" ;; *) kept= ;; esac
mount -t tmpfs -o mode=1777 qx5tmp /tmp
if [ -n "$kept" ]; then
  mkdir -p "$checkout"
  mount --no-canonicalize --bind "/proc/self/fd/$kept" "$checkout"
  exec {kept}<&-
fi
mkdir /tmp/realdev
mount --rbind /dev /tmp/realdev # its mounts come along (a user namespace may not split them)
mount -t tmpfs -o mode=755 qx5dev /dev
for node in null zero full random urandom tty; do
  touch "/dev/$node"
  mount --bind "/tmp/realdev/$node" "/dev/$node"
done
mkdir /dev/pts /dev/shm
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 qx5pts /dev/pts
ln -s pts/ptmx /dev/ptmx
mount -t tmpfs -o mode=1777 qx5shm /dev/shm
ln -s /proc/self/fd /dev/fd
ln -s fd/0 /dev/stdin; ln -s fd/1 /dev/stdout; ln -s fd/2 /dev/stderr
umount -l /tmp/realdev
rmdir /tmp/realdev
if ls /dev | grep -Eq '^(ttyS|ttyUSB|ttyACM|ttyAMA|cua)'; then
  echo "wine_serial.sh: a serial device is visible in the namespace" >&2
  exit 1
fi

export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
ports=(COM1 COM2 COM3 COM4 COM5 COM6 COM7 COM8 COM9 COM10 COM11 COM12 COM13 COM14 COM15 COM16 COM17 COM18 COM19 COM20)
if [ "$(cat "$WINEPREFIX/.qx5-ports" 2>/dev/null)" != "${ports[*]}" ]; then
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  env -u LD_PRELOAD -u QX5SIM_SERIAL wineboot -i </dev/null >"$WINEPREFIX/wineboot.log" 2>&1
  for port in "${ports[@]}"; do
    n=${port#COM}
    env -u LD_PRELOAD -u QX5SIM_SERIAL wine reg add 'HKLM\Software\Wine\Ports' /v "$port" \
      /d "/dev/qx5-com$n" /f </dev/null >>"$WINEPREFIX/wineboot.log" 2>&1
  done
  env -u LD_PRELOAD -u QX5SIM_SERIAL wineserver -w </dev/null >/dev/null 2>&1 || true
  echo "${ports[*]}" >"$WINEPREFIX/.qx5-ports"
fi
ownerPid=
if [ -n "$owner" ]; then
  # the lines, and their links, for the whole run; wine sees the socket only
  export QX5_LINE_OWNER=/tmp/qx5-lines.sock
  coproc OWNER { exec env -u LD_PRELOAD "$owner" "$QX5_LINE_OWNER" </dev/null; }
  ownerPid=$OWNER_PID
  trap 'kill -TERM "$ownerPid" 2>/dev/null || true' EXIT # also when a step fails
  read -r -t 10 ready <&"${OWNER[0]}" || ready=
  [ "$ready" = ready ] || { echo "wine_serial.sh: the line owner did not start" >&2; exit 1; }
  unset QX5SIM_SERIAL
fi
# The server and the prefix's services start without the virtual lines;
# the port links (dosdevices/comN -> /dev/qx5-comN) are made at its start.
env -u LD_PRELOAD -u QX5SIM_SERIAL setsid wineboot </dev/null >/dev/null 2>&1
status=0
case $1 in
  *.sh) LD_PRELOAD="$preload" bash "$@" 2> >(grep -v 'wrong ELF class' >&2) || status=$? ;;
  *) LD_PRELOAD="$preload" wine "$@" 2> >(grep -v 'wrong ELF class' >&2) || status=$? ;;
esac
env -u LD_PRELOAD -u QX5SIM_SERIAL wineserver -k </dev/null >/dev/null 2>&1 || true
if [ -n "$ownerPid" ]; then
  kill -TERM "$ownerPid" 2>/dev/null || true
  wait "$ownerPid" 2>/dev/null || true
fi
exit $status
