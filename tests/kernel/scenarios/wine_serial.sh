# The Windows serial DLLs on the kernel's 8250 driver: wine in the guest,
# its COM2 and COM3 on ttyS1 and ttyS2 (QEMU's 16550s), the 32-bit
# QX52Serial.dll and then the 64-bit one (tests/kernel/wintest.cpp) open a
# command remote woken with break and a packet remote by name, read, write,
# read back and find each again by a scan. The guest runs QEMU's qemu64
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
"${as[@]}" wineserver -k 2>/dev/null
finish
