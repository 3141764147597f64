#!/usr/bin/env bash
# Runs a Windows test program under wine with its COM ports on virtual
# serial lines, in a mount namespace of its own in which /dev holds no
# serial device at all: wine's server opens the ports of its clients itself,
# without the interposer, so the real ports must not exist where it looks.
#   wine_serial.sh <virtual line preload library> <program> [args]
# Environment: WINEPREFIX (made here on first use; HKLM\Software\Wine\Ports
# maps COM1..COM20 to /dev/qx5-comN, names that exist nowhere outside the
# namespace), QX5SIM_SERIAL (the lines, each "/dev/qx5-comN=...,link=1").
# Inside the namespace: a fresh /tmp (no wine server from outside can be
# reached; a checkout under /tmp is bound back at its path) and a /dev of null, zero, random, urandom, the pty devices and
# the links the virtual lines make (ptys of a devpts of its own); the real /dev is unmounted before wine
# starts.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the wine prefix}"
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare --mount --propagation private "$0" --inside "$@"
  fi
  exec unshare --user --map-root-user --mount --propagation private "$0" --inside "$@"
fi
shift
preload=$1; shift
[ -f "$preload" ] || { echo "wine_serial.sh: no virtual serial line at $preload (build its preset first)" >&2; exit 1; }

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
mount --bind /dev /tmp/realdev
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
# The server and the prefix's services start without the virtual lines;
# the port links (dosdevices/comN -> /dev/qx5-comN) are made at its start.
env -u LD_PRELOAD -u QX5SIM_SERIAL setsid wineboot </dev/null >/dev/null 2>&1
status=0
LD_PRELOAD="$preload" wine "$@" 2> >(grep -v 'wrong ELF class' >&2) || status=$?
env -u LD_PRELOAD -u QX5SIM_SERIAL wineserver -k </dev/null >/dev/null 2>&1 || true
exit $status
