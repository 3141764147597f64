# UUCP lock files on a real system: another program's LCK..ttyS1 in
# /run/lock (a tmpfs here, as on Debian) naming a live process makes the
# port busy for qx5 (nothing opened: the 8250 driver's record of the port
# is unchanged) and a scan passes over it to ttyS2; once that process has
# ended the stale file is passed over, left in place, and the remote on
# ttyS1 is reached.
#@ ttyS1 command,wake=2,id=M,size=2048
#@ ttyS2 command,wake=3,id=S,size=2048
#@ timeout 300
. "$QX5_SRC/tests/kernel/lib.sh"

# Debian's lock folder (/var/lock leads to /run/lock) on a tmpfs of its own;
# the rest of the guest's /run (the runner's shares under /run/qx5) stays
mkdir -p /run/lock && mount -t tmpfs -o mode=1777 tmpfs /run/lock || fail "no tmpfs on /run/lock"
sleep 600 &
holder=$!
printf '%10d\n' "$holder" >/run/lock/LCK..ttyS1

record() { grep '^1:' /proc/tty/driver/serial; }
before=$(record)
# (what qx5 says of the holder is qx5's; here only that nothing was reached)
info=$(timeout -k 5 60 "$QX5" -q --port /dev/ttyS1 info 2>&1)
status=$?
echo "$info"
if [ "$status" -ne 0 ] && ! grep -q "connection:" <<<"$info"; then
  pass "ttyS1: qx5 info refused while the lock file's process lives"
else
  fail "ttyS1: qx5 info reached the locked port (status $status)"
fi
after=$(record)
[ "$before" = "$after" ] && pass "ttyS1 was not touched" || fail "ttyS1's record changed: $before / $after"

out=$(timeout -k 5 120 python3 - "$LIBDIR/libqx52serial.so" <<'PY'
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.openRemote.restype = ctypes.c_char_p
lib.openRemote.argtypes = [ctypes.c_char_p]
print("scan ->", lib.openRemote(None), "code", lib.getQX52InterfaceType())
lib.closeRemote()
PY
)
echo "$out"
grep -q "scan -> b'/dev/ttyS2' code 3" <<<"$out" && pass "the scan passed over the locked port" || fail "the scan did not find ttyS2"

kill "$holder"
wait "$holder" 2>/dev/null
expect_output "connection: +2 " "ttyS1: reached once the lock file is stale" "$QX5" -q --port /dev/ttyS1 info
[ -e /run/lock/LCK..ttyS1 ] && pass "the stale lock file is left in place" || fail "the stale lock file was removed"
umount /run/lock
finish
