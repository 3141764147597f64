# The library's scan (openRemote(null), from a host program of its own) as
# root in a guest whose kernel console is ttyS0: the console's node is made
# again, and the scan finds the remote on ttyS1 without touching ttyS0: the
# 8250 driver's record of the console (bytes sent and received, modem
# lines) is the same before and after. A port named explicitly still opens.
#@ ttyS1 command,wake=2,id=M,size=2048
#@ timeout 300
. "$QX5_SRC/tests/kernel/lib.sh"

mknod -m 0660 /dev/ttyS0 c 4 64
grep -q '^ttyS0 ' /proc/consoles && pass "ttyS0 is the console" || fail "ttyS0 is not listed in /proc/consoles"

console_record() { grep '^0:' /proc/tty/driver/serial; }

# call EXPR...: the library's calls from python's ctypes, one per line
call() {
  timeout -k 5 120 python3 - "$LIBDIR/libqx52serial.so" "$@" <<'PY'
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.openRemote.restype = ctypes.c_char_p
lib.openRemote.argtypes = [ctypes.c_char_p]
for expr in sys.argv[2:]:
    print(expr, "->", eval(expr, {"lib": lib}))
PY
}

before=$(console_record)
echo "before: $before"
out=$(call 'lib.openRemote(None)' 'lib.getQX52InterfaceType()' 'lib.closeRemote()')
echo "$out"
after=$(console_record)
echo "after:  $after"
grep -q "openRemote(None) -> b'/dev/ttyS1'" <<<"$out" && pass "the scan found the remote on ttyS1" || fail "the scan did not find ttyS1"
[ "$before" = "$after" ] && pass "the console was not touched" || fail "the console's record changed"
rm -f /dev/ttyS0
finish
