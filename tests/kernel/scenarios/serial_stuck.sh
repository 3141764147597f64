# A line whose output does not drain, on the kernel's 8250 driver: another
# program (root, so the terminal's exclusive mode does not stop it) holds
# ttyS1 open with its output stopped (tcflow TCOOFF), so what qx5 writes
# stays in the driver's queue. The kernel's break (TIOCSBRK) first waits
# without a time limit until that queue has gone out: the open, whose wake
# sequence for this remote holds a break, must end (it fails, the break step
# refused) instead of waiting there for good. Once the other program lets
# go, the remote is served as before.
#@ ttyS1 command,wake=2,id=M,size=2048
#@ timeout 420
. "$QX5_SRC/tests/kernel/lib.sh"
python3 -c '
import os, sys, termios, time
fd = os.open("/dev/ttyS1", os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
termios.tcflow(fd, termios.TCOOFF)
print("output of ttyS1 stopped", flush=True)
time.sleep(120)
' &
holder=$!
sleep 2
start=$(date +%s)
echo "+ $QX5 -q --port /dev/ttyS1 info"
timeout -k 5 60 "$QX5" -q --port /dev/ttyS1 info
status=$?
took=$(($(date +%s) - start))
echo "status $status after $took s"
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  fail "the open on the stopped line did not end within 60 s"
elif [ "$status" -eq 0 ]; then
  fail "an open succeeded although no wake sequence's break went out"
else
  pass "the open on the stopped line fails"
fi
[ "$took" -le 20 ] && pass "and ends within 20 s" || fail "it took $took s"
kill "$holder"
wait "$holder" 2>/dev/null
remote_round /dev/ttyS1 "connection: +2 "
finish
