#!/usr/bin/env bash
# qx5.exe's own scan under wine, on virtual lines that one process owns for
# the whole run (wine_serial.sh --owner): each probe child, a wine process of
# its own, reaches the same remotes as every other. COM1 and COM2 are silent,
# COM3 a command remote that wakes only on the last wake sequence, COM4 a
# packet remote that answers the first probe: the scan waits for the silent
# ports and takes COM3, earlier in the scan order, although COM4 answered
# first, and says on a console which ports it still tries and which gave
# up; doctor gives each port's account. Then a Linux program holds the
# device behind COM1 in exclusive mode (as a terminal program holds the
# adapter wine maps to a COM port): ports and doctor name COM1 held, a named
# open says it is in use, and the scan still finds COM3. Run as root, COM5
# leads to a file of another user that wine may not open: its open is
# refused with access denied, Windows' answer for a port another program
# holds, and qx5 names it so.
#   qx5_wine_scan.sh <line owner> <relays> <folder of qx5.exe>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --rig ]; then
  owner=$1 relays=$2 bin=$3
  export QX5SIM_SERIAL="/dev/qx5-com1=silent,link=1;/dev/qx5-com2=silent,link=1;/dev/qx5-com3=command,link=1,wake=5,id=e,start=0,size=1024;/dev/qx5-com4=packet,link=1,adr=2,layout=sig,sig=3SCAN04,start=0x1000,size=4096"
  cd "$bin"
  # a user the rig's namespace does not map: its file is closed to wine
  denied=
  if [ "$(id -u)" -eq 0 ]; then
    denied=$PWD/qx5-wine-scan-denied
    rm -f "$denied"
    install -o nobody -m 0600 /dev/null "$denied"
  else
    echo "not root: no file of another user, the access-denied case is left out"
  fi
  status=0
  "$here/wine_serial.sh" --owner "$owner" "$relays" "$here/qx5_wine_scan.sh" --rig "$denied" || status=$?
  [ -z "$denied" ] || rm -f "$denied"
  exit $status
fi
denied=${2:-}

fail=0
run() { # expected status, pattern the output holds, qx5 arguments...
  local want=$1 pattern=$2; shift 2
  local status=0
  out=$(wine qx5.exe "$@" 2>&1) || status=$?
  out=${out//$'\r'/} # the console's line ends
  if [ "$status" != "$want" ] || ! grep -Eq -- "$pattern" <<<"$out"; then
    echo "FAIL: qx5.exe $* -> $status (wanted $want and /$pattern/):" >&2
    echo "$out" >&2
    fail=1
  else
    echo "ok: qx5.exe $*"
  fi
}
has() { # pattern the last output holds, what it shows
  grep -Eq -- "$1" <<<"$out" || { echo "FAIL: $2: no /$1/ in:" >&2; echo "$out" >&2; fail=1; }
}
lacks() { # pattern the last output must not hold, what it shows
  ! grep -Eq -- "$1" <<<"$out" || { echo "FAIL: $2: /$1/ in:" >&2; echo "$out" >&2; fail=1; }
}
account() { # port, pattern its account in doctor's last output holds, what it shows
  local steps
  steps=$(awk -v head="serial $1" '$0 == head { on = 1; next } on && /^  / { print; next } { on = 0 }' <<<"$out")
  grep -Eq -- "$2" <<<"$steps" || { echo "FAIL: $3: no /$2/ in $1's account:" >&2; echo "$out" >&2; fail=1; }
}

run 0 'port: +COM3 \(serial cable\)' info
has 'signature: +VIRTUALe' "the scan's winner is the remote of COM3"
has 'woken by the qx52OriginalConnect sequence' "COM3's remote woke on the last sequence"
# on a console the scan shows the ports it still tries and each that gives
# up (wine draws the console with cursor controls, taken out here)
notes=$(script -qec "wine qx5.exe info" /dev/null </dev/null 2>&1 |
  sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' | tr -d '\r')
for note in 'looking for a remote on COM1, COM2' 'COM1: no remote answered \([0-9.]+ s\)' \
  'COM2: no remote answered \([0-9.]+ s\)' 'port: +COM3 \(serial cable\)'; do
  grep -Eq -- "$note" <<<"$notes" || { echo "FAIL: the scan's notes: no /$note/ in:" >&2; echo "$notes" >&2; fail=1; }
done
run 0 'A remote answers on COM3' doctor
lacks 'serial adapter' "wine's devices: none without its port"
for port in COM1 COM2; do
  account $port '^  --   packet probe answered: no' "a silent port"
  account $port '^  --   wake sequence qx52OriginalConnect answered: no' "a silent port's last sequence"
done
account COM3 '^  --   packet probe answered: no' "the command remote"
account COM3 '^  ok   wake sequence qx52OriginalConnect answered: yes' "the sequence that woke it"
account COM3 '^  ok   signature read: VIRTUALe' "the command remote's signature"
account COM4 '^  ok   packet probe answered: yes' "the packet remote, a later port, answered too"

# another program holds COM1's device in exclusive mode until its input closes
coproc HOLDER {
  exec python3 -c '
import fcntl, os, sys, termios
fd = os.open("/dev/qx5-com1", os.O_RDWR | os.O_NOCTTY)
fcntl.ioctl(fd, termios.TIOCEXCL)
print("held", flush=True)
sys.stdin.read()'
}
read -r -t 10 held <&"${HOLDER[0]}" || held=
[ "$held" = held ] || { echo "FAIL: the holder of COM1 did not start" >&2; exit 1; }
run 0 '^serial +COM1 .*held by another process' ports
run 2 'COM1 is in use by another program' --port COM1 info
run 2 'Another program holds COM1' --port COM1 doctor
account COM1 '^  --   held by another process: yes' "the held port"
lacks 'packet probe' "a held port is not probed"
run 0 'port: +COM3 \(serial cable\)' info
exec {HOLDER[1]}>&-
wait "$HOLDER_PID" || true

if [ -n "$denied" ]; then
  ln -s "$denied" /dev/qx5-com5
  run 2 'COM5 is in use by another program' --port COM5 info
  run 0 '^serial +COM5 .*held by another process' ports
fi
exit $fail
