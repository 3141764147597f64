# The Windows serial DLLs on the kernel's 8250 driver: wine in the guest,
# its COM2 and COM3 on ttyS1 and ttyS2 (QEMU's 16550s), the 32-bit
# QX52Serial.dll and then the 64-bit one (tests/kernel/wintest.cpp) open a
# command remote woken with break and a packet remote by name, read, write,
# read back and find each again by a scan; then qx5.exe (32-bit) reads,
# writes and verifies COM2 and finds it by its own scan. The guest runs QEMU's qemu64
# CPU: with "max" the guest's kernel oopses in wine's first process. Needs
# the cross builds (build/x-win32, build/x-win64: scripts/build-all) and
# wine with its prefix (build/x-wine: scripts/setup-cross); skipped without.
#@ ttyS1 command,wake=3,id=M,start=0,size=2048
#@ ttyS2 packet,adr=4,layout=length,sig=6WIN64,start=0x2000,size=8192
#@ cpu qemu64
#@ memory 1536
#@ timeout 900
. "$QX5_SRC/tests/kernel/lib.sh"
skip() { echo "kernel test skipped: $*"; exit 77; }
builds=$QX5_SRC/build
lower=$builds/x-wine
command -v wine >/dev/null || skip "wine is not installed (scripts/setup-cross installs it)"
[ -f "$lower/system.reg" ] || skip "no wine prefix in the checkout's build/x-wine (scripts/setup-cross makes it)"
dlls=()
for b in x-win32 x-win64; do
  if [ -f "$builds/$b/bin/QX52Serial.dll" ] && [ -f "$builds/$b/bin/qx5_kernel_wintest.exe" ]; then
    dlls+=("$b")
  else
    echo "no $b build of QX52Serial.dll and its test program (scripts/build-all makes them)"
  fi
done
[ ${#dlls[@]} -gt 0 ] || skip "the Windows DLLs are not built (scripts/build-all)"

# The prefix made on the host, read-only on the checkout's share, with a
# tmpfs over it for what wine writes (registry, device links).
modprobe overlay
mkdir -p /tmp/wine/upper /tmp/wine/work /tmp/wine/prefix
owner=$(stat -c %u:%g "$lower")
chown "$owner" /tmp/wine/upper
mount -t overlay qx5wine -o "lowerdir=$lower,upperdir=/tmp/wine/upper,workdir=/tmp/wine/work" /tmp/wine/prefix ||
  fail "the wine prefix's overlay did not mount"
export WINEPREFIX=/tmp/wine/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# wine runs as the prefix's owner (it refuses a prefix of another user), in dialout
as=()
[ "${owner%%:*}" = 0 ] || as=(setpriv --reuid="${owner%%:*}" --regid="${owner#*:}" --groups=dialout --)
for port in "COM2 /dev/ttyS1" "COM3 /dev/ttyS2"; do
  set -- $port
  expect 0 "wine maps $1 to $2" "${as[@]}" wine reg add 'HKLM\Software\Wine\Ports' /v "$1" /d "$2" /f
done

round=0
for b in "${dlls[@]}"; do
  cd "$builds/$b/bin"
  for remote in "COM2 VIRTUALM 0 2048" "COM3 6WIN64 0x2000 8192"; do
    round=$((round + 1))
    set -- $remote
    t0=$(date +%s%N)
    echo "+ wine qx5_kernel_wintest.exe QX52Serial.dll $*"
    timeout -k 5 300 "${as[@]}" wine qx5_kernel_wintest.exe QX52Serial.dll "$@" "$round" </dev/null
    rc=$?
    echo "($((($(date +%s%N) - t0) / 1000000)) ms)"
    [ "$rc" -eq 0 ] && pass "$b: $1 (${2})" || fail "$b: $1 ($2): status $rc"
  done
  cd /tmp
done
# qx5.exe (32-bit, beside the 32-bit DLLs) on COM2: what a user runs first,
# then its own scan, whose probe children (wine processes of their own)
# meet the real ports: COM1's device is not in the guest, COM2 answers
# after the packet probe and a wake sequence, COM3's packet remote at
# once; the winner is COM2, the first in scan order.
if [ -f "$builds/x-win32/bin/qx5.exe" ]; then
  cd "$builds/x-win32/bin"
  dir=$(mktemp -d)
  chmod 0777 "$dir"
  # the server stays for all of qx5.exe's runs; a path is given as one of
  # wine's Z: drive, the guest's own root (a word that begins with / is an
  # option to a Windows program)
  "${as[@]}" wineserver -p30 </dev/null >/dev/null 2>&1
  win() { echo "Z:${1//\//\\}"; }
  qx5exe=/tmp/qx5exe
  printf '#!/bin/bash\ncd %q || exit 1\nt0=$(date +%%s%%N)\n%s wine qx5.exe "$@" </dev/null\nrc=$?\necho "($((($(date +%%s%%N) - t0) / 1000000)) ms)"\nexit $rc\n' \
    "$PWD" "${as[*]}" >"$qx5exe"
  chmod 0755 "$qx5exe"
  t0=$(date +%s%N)
  expect_output 'read 2048 bytes \(0x0-0x7FF\) of VIRTUALM on COM2' "qx5.exe: COM2 read" \
    "$qx5exe" --port COM2 read "$(win "$dir/old.bin")"
  if [ "$(stat -c %s "$dir/old.bin" 2>/dev/null)" = 2048 ]; then
    cp "$dir/old.bin" "$dir/new.bin"
    byte=$(od -An -tu1 -j300 -N1 "$dir/old.bin")
    printf "\\x$(printf %02x $((byte ^ 0xFF)))" | dd of="$dir/new.bin" bs=1 seek=300 conv=notrunc status=none
    expect_output 'wrote [0-9]+ bytes .* read back and verified' "qx5.exe: COM2 write" \
      "$qx5exe" --port COM2 write --backup "$(win "$dir/backup.bin")" "$(win "$dir/new.bin")"
    cmp -s "$dir/old.bin" "$dir/backup.bin" && pass "qx5.exe: the backup holds the memory as it was" ||
      fail "qx5.exe: the backup differs from the first read"
    expect_output 'new\.bin matches the memory of VIRTUALM' "qx5.exe: COM2 verify" \
      "$qx5exe" --port COM2 verify "$(win "$dir/new.bin")"
  else
    fail "qx5.exe: COM2 read gave no 2048-byte file"
  fi
  out=$(timeout -k 5 120 "$qx5exe" info 2>&1)
  echo "$out"
  grep -qE 'port: +COM2 \(serial cable\)' <<<"$out" && grep -qE 'signature: +VIRTUALM' <<<"$out" &&
    pass "qx5.exe: the scan takes COM2, the first port that answers in scan order" ||
    fail "qx5.exe: the scan did not take COM2"
  echo "(qx5.exe: $((($(date +%s%N) - t0) / 1000000)) ms)"
  rm -rf "$dir"
  cd /tmp
else
  echo "no x-win32 build of qx5.exe (scripts/build-all makes it)"
fi
"${as[@]}" wineserver -k 2>/dev/null
finish
