#!/usr/bin/env bash
# qx5.exe under wine, beside the DLLs it loads, on the virtual serial line
# of wine_serial.sh (COM1 a packet remote, COM2 a command remote): what a
# user runs first (--version, ports, info, read, write with its backup,
# verify, doctor), each command a wine process of its own on a fresh line;
# the 32-bit build also lists the parallel ports and reads and writes the
# memory behind the stand-in port driver library beside it; --simulate takes
# the serial library from simlib\ (the shipped one copied there).
#   qx5_wine.sh <virtual line preload> <folder of qx5.exe> <work folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
preload=$1 bin=$2 work=$3
rm -rf "$work" && mkdir -p "$work"
win() { echo "Z:${1//\//\\}"; } # a Unix path as wine's Z: drive shows it
export QX5SIM_SERIAL="/dev/qx5-com1=packet,link=1,adr=2,layout=sig,sig=3WINE01,start=0x1000,size=4096;/dev/qx5-com2=command,link=1,wake=3,id=M,start=0,size=2048"
fail=0
run() { # expected status, pattern the output holds, qx5 arguments...
  local want=$1 pattern=$2; shift 2
  local out status=0
  out=$(cd "$bin" && "$here/wine_serial.sh" "$preload" qx5.exe "$@" 2>&1) || status=$?
  if [ "$status" != "$want" ] || ! grep -Eq -- "$pattern" <<<"$out"; then
    echo "FAIL: qx5.exe $* -> $status (wanted $want and /$pattern/):" >&2
    echo "$out" >&2
    fail=1
  else
    echo "ok: qx5.exe $*"
  fi
}
run 0 '^qx5 1\.0' --version
run 0 '^serial   COM1  \[library, registry\]' ports
if [ -f "$bin/QX5Parallel.dll" ]; then # the 32-bit build drives both cables
  run 0 '^parallel 378  through inpout32\.dll' ports
  # the stand-in inpout32.dll beside it: an AT24C16 on a virtual port
  run 0 'read 2048 bytes \(0x0-0x7FF\) of  on 378' --cable parallel read "$(win "$work/parallel.bin")"
  python3 -c 'import sys; d = bytearray(open(sys.argv[1], "rb").read()); d[0x40] ^= 0xFF; open(sys.argv[2], "wb").write(d)' \
    "$work/parallel.bin" "$work/parallel-changed.bin"
  run 0 'wrote 16 bytes in 1 of 128 pages of 16 bytes to  on 378, read back and verified' \
    --cable parallel write "$(win "$work/parallel-changed.bin")"
  cmp "$work/parallel.bin" "$work"/parallel-changed-backup-*.bin ||
    { echo "FAIL: the parallel backup is not the memory as it was" >&2; fail=1; }
fi
run 0 'signature:   3WINE01' --port COM1 info
run 0 'signature:   VIRTUALM' --port COM2 info
run 0 'read 4096 bytes \(0x1000-0x1FFF\) of 3WINE01 on COM1' --port COM1 read "$(win "$work/memory.bin")"
[ "$(stat -c %s "$work/memory.bin")" = 4096 ] || { echo "FAIL: memory.bin is not 4096 bytes" >&2; fail=1; }
python3 - "$work" <<'PY'
import sys
d = bytearray(open(sys.argv[1] + "/memory.bin", "rb").read())
d[0x200] ^= 0x5A
open(sys.argv[1] + "/changed.bin", "wb").write(d)
PY
run 0 'wrote 128 bytes in 1 of 32 pages .* read back and verified' --port COM1 write "$(win "$work/changed.bin")"
backup=$(ls "$work"/changed-backup-*.bin)
cmp "$work/memory.bin" "$backup" || { echo "FAIL: the backup is not the memory as it was" >&2; fail=1; }
ls "$work" | grep -q ':' && { echo "FAIL: a stream name became a file: $(ls "$work")" >&2; fail=1; }
run 5 'exists, and a backup is never replaced' --port COM1 write --backup "$(win "$backup")" "$(win "$work/changed.bin")"
run 0 '"match": true' --json --port COM1 verify "$(win "$work/memory.bin")"
run 4 'differs: 0x1200-0x1200' --port COM1 verify "$(win "$work/changed.bin")"
run 0 'A remote answers on COM1' --port COM1 doctor
# --simulate takes the serial library from simlib\ beside qx5.exe, lists and
# checks only the ports that library lists, and opens no port itself: a copy
# of qx5.exe with the shipped DLL as simlib\QX52Serial.dll (the rig's lines
# stand in for the virtual line inside a simulator build)
mkdir -p "$work/sim/simlib"
cp "$bin/qx5.exe" "$work/sim/" && cp "$bin/QX52Serial.dll" "$work/sim/simlib/"
bin=$work/sim
run 0 'interface:   .*\\sim\\simlib\\QX52Serial\.dll\)' "--simulate=$QX5SIM_SERIAL" --port COM1 info
run 0 '^serial   COM1  \[library\][[:space:]]*$' "--simulate=$QX5SIM_SERIAL" ports
# the libraries' output and --json's stream went to temporary files: none stays
left=$(find "$WINEPREFIX/drive_c/users" -path '*Temp*' -name 'qx5*.tmp' 2>/dev/null | wc -l)
[ "$left" = 0 ] || { echo "FAIL: $left temporary files of qx5.exe left behind" >&2; fail=1; }
exit $fail
