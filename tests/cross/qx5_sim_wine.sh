#!/usr/bin/env bash
# qx5.exe --simulate under wine: the simulator DLLs in simlib\ beside it,
# configured by QX5SIM_PARALLEL and QX5SIM_SERIAL as on Linux, each command
# a wine process of its own with the remote's memory kept in --sim-image's
# file between them; then demo.cmd beside qx5.exe run by wine's cmd. The
# serial cable runs where simlib\ holds the serial simulator DLL, and says
# why not where it does not.
#   qx5_sim_wine.sh <folder of qx5.exe> <work folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$1 work=$2
rm -rf "$work" && mkdir -p "$work"
win() { echo "Z:${1//\//\\}"; } # a Unix path as wine's Z: drive shows it
# no simulator configuration of the caller reaches qx5
unset QX5SIM_SERIAL QX5SIM_PARALLEL QX5SIM_SERIAL_ERROR QX5SIM_PARALLEL_ERROR QX5SIM_ERRORS_TAKEN
fail=0 ran=0
run() { # expected status, pattern the output holds, qx5 arguments...
  local want=$1 pattern=$2; shift 2
  local out status=0
  # through a file: a wine server that a wine process had to start itself
  # keeps what that process inherited open as long as it runs
  # $ro read-only, seen so by a wine server of its own (wine keeps its
  # server's socket under $TMPDIR: a fresh one, ended after); /tmp itself
  # stays, a checkout may be under it
  if [ -n "${RUN_IN:-}" ]; then
    (cd "$bin" && unshare --mount --propagation private bash -c \
      'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" &&
       TMPDIR=$(mktemp -d) && export TMPDIR || exit 99
       shift; s=0; "$@" || s=$?; wineserver -k >/dev/null 2>&1; rm -rf "$TMPDIR"; exit $s' \
      - "$ro" "$here/run_wine.sh" qx5.exe "$@" >"$work/out.txt" 2>&1) || status=$?
  else
    (cd "$bin" && "$here/run_wine.sh" qx5.exe "$@" >"$work/out.txt" 2>&1) || status=$?
  fi
  out=$(<"$work/out.txt")
  if [ "$status" != "$want" ] || ! grep -Eq -- "$pattern" <<<"$out"; then
    echo "FAIL: qx5.exe $* -> $status (wanted $want and /$pattern/):" >&2
    echo "$out" >&2
    fail=1
  else
    echo "ok: qx5.exe $*"
  fi
}
same() { # file, file, what
  cmp -s "$1" "$2" || { echo "FAIL: $3" >&2; fail=1; }
}
# copy <from> <to> <offset>: the file with "QX" at the offset
changed() {
  python3 -c 'import sys; d = bytearray(open(sys.argv[1], "rb").read()); o = int(sys.argv[3], 0); d[o:o + 2] = b"QX"; open(sys.argv[2], "wb").write(d)' "$@"
}
demo() { # demo.cmd arguments...; the lines it must print follow after --
  local args=() out status=0
  while [ "$1" != -- ]; do args+=("$1"); shift; done
  shift
  (cd "$bin" && "$here/run_wine.sh" cmd /c demo.cmd "${args[@]}" >"$work/out.txt" 2>&1) || status=$?
  out=$(<"$work/out.txt")
  local line missing=
  for line in "$@"; do grep -Fq -- "$line" <<<"$out" || missing+=" [$line]"; done
  if [ "$status" != 0 ] || [ -n "$missing" ]; then
    echo "FAIL: demo.cmd ${args[*]} -> $status, lacking$missing:" >&2
    echo "$out" >&2
    fail=1
  else
    echo "ok: demo.cmd ${args[*]}"
  fi
}

if [ -f "$bin/simlib/QX5Parallel.dll" ]; then
  ran=1
  img=$work/parallel.img
  p=(--simulate --cable parallel --sim-image "$(win "$img")")
  # the simulator DLL, never the shipped one beside qx5.exe; a new image is
  # made when the process ends
  run 0 'interface:   QX5 Parallel 0\.12 \(.*\\simlib\\QX5Parallel\.dll\)' "${p[@]}" info
  [ "$(stat -c %s "$img" 2>/dev/null)" = 2048 ] || { echo "FAIL: no 2048-byte $img" >&2; fail=1; }
  run 0 'read 2048 bytes \(0x0-0x7FF\) of TSR-4A02 on 378' "${p[@]}" read "$(win "$work/p.bin")"
  same "$work/p.bin" "$img" "the parallel read is not the image"
  changed "$work/p.bin" "$work/p-changed.bin" 0x200
  run 0 'wrote 16 bytes in 1 of 128 pages of 16 bytes to TSR-4A02 on 378, read back and verified' \
    "${p[@]}" write "$(win "$work/p-changed.bin")"
  same "$work/p.bin" "$(ls "$work"/p-changed-backup-*.bin)" "the parallel backup is not the memory as it was"
  # the image is replaced by the changed memory, and the next process reads it
  same "$work/p-changed.bin" "$img" "the image does not hold the written memory"
  run 0 'matches the memory of TSR-4A02 on 378' "${p[@]}" verify "$(win "$work/p-changed.bin")"
  run 4 'differs: 0x200-0x201 \(2 bytes\)' "${p[@]}" verify "$(win "$work/p.bin")"
  # the simulator's refusals, as qx5 reports them
  run 1 'no folder to keep it in' --simulate --cable parallel --sim-image "$(win "$work/none/x.img")" info
  head -c 100 /dev/zero >"$work/short.img"
  run 1 'short\.img holds 100 bytes, the EEPROM 2048' --simulate --cable parallel \
    --sim-image "$(win "$work/short.img")" info
  run 2 'the simulation refuses the port grant' --simulate=grant=0 --cable parallel info
  # A folder no file can be made in (root writes anywhere: a read-only bind
  # mount, seen by a wine server of a mount namespace of its own) is refused
  # where the memory would have to be kept, as on Linux.
  mkdir -p "$work/ro" && cp "$img" "$work/ro/m.img" && head -c 16 /dev/zero >"$work/x.bin"
  ro=$work/ro
  RUN_IN=readonly
  refusal='cannot be written \(.*\), so the virtual memory cannot be kept in'
  run 1 "$refusal" --simulate --cable parallel --sim-image "$(win "$ro/new.img")" info
  run 0 'signature:   TSR-4A02' --simulate --cable parallel --sim-image "$(win "$ro/m.img")" info
  run 1 "$refusal" --simulate --cable parallel --sim-image "$(win "$ro/m.img")" \
    write --no-backup "$(win "$work/x.bin")"
  RUN_IN=
  run 0 '^parallel 378  virtual port' --simulate --cable parallel ports
  demo parallel -- '> qx5 --simulate --cable parallel --sim-image remote.img info' \
    'wrote 16 bytes in 1 of 128 pages' 'changed.bin matches the memory' 'differs: 0x200-0x201 (2 bytes)'
else
  echo "SKIPPED parallel: $bin/simlib/QX5Parallel.dll is not built (the 32-bit build makes it)"
fi

if [ -f "$bin/simlib/QX52Serial.dll" ]; then
  ran=1
  img=$work/serial.img
  s=(--simulate --sim-image "$(win "$img")")
  run 0 'port:        COM3 \(serial cable\)' "${s[@]}" info
  run 0 'read 32768 bytes \(0x0-0x7FFF\) of .* on COM3' "${s[@]}" read "$(win "$work/s.bin")"
  changed "$work/s.bin" "$work/s-changed.bin" 0x1200
  run 0 'wrote 512 bytes in 1 of 64 pages .* read back and verified' "${s[@]}" write "$(win "$work/s-changed.bin")"
  same "$work/s.bin" "$(ls "$work"/s-changed-backup-*.bin)" "the serial backup is not the memory as it was"
  run 0 'matches the memory' "${s[@]}" verify "$(win "$work/s-changed.bin")"
  run 4 'differs: 0x1200-0x1201 \(2 bytes\)' "${s[@]}" verify "$(win "$work/s.bin")"
  run 0 '^serial   COM3 ' --simulate ports
  run 0 'port:        COM4 \(serial cable\)' --simulate=COM4=packet info
  demo -- '> qx5 --simulate --sim-image remote.img info' 'changed.bin matches the memory' \
    'differs: 0x1200-0x1201 (2 bytes)'
else
  echo "SKIPPED serial: $bin/simlib/QX52Serial.dll is not built (the serial simulator DLL comes with the serial library's virtual line)"
  if [ -f "$bin/simlib/QX5Parallel.dll" ]; then
    # without it the serial cable is left out, never the shipped DLL on real COM ports
    run 0 'the serial cable is not tried: the serial simulator library was not found' --simulate info
    # a description of COM ports is the serial cable's (the parallel one then has no remote)
    run 2 'the serial cable is not tried' --simulate=COM4=packet info
  fi
fi
# the demo removes its folder
left=$({ find "$WINEPREFIX/drive_c/users" -path '*Temp*' -name 'qx5-demo-*' 2>/dev/null || true; } | wc -l)
[ "$left" = 0 ] || { echo "FAIL: demo.cmd left $left work folders" >&2; fail=1; }
[ $ran = 1 ] || exit 77 # nothing to run in this build
exit $fail
