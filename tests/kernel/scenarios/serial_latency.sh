# The driver's low-latency flag on the kernel's ftdi_sio (QEMU's FTDI
# adapter): the library sets it while it holds the port, as a user of the
# dialout group, and each session leaves it as it found it (also the one
# after a holder killed with SIGKILL); doctor reports
# the timer and that the flag is taken, and puts it back too. QEMU does not
# model the timer (its chip reports 0), so only the driver's side is seen
# here: the sysfs attribute reads 1 while the flag is on.
#@ ttyUSB0 packet,adr=2,size=32768,pace=1
#@ timeout 420
. "$QX5_SRC/tests/kernel/lib.sh"
attr=/sys/bus/usb-serial/devices/ttyUSB0/latency_timer
user=(setpriv --reuid=65534 --regid="$(getent group dialout | cut -d: -f3)" --clear-groups)
before=$(cat "$attr")
echo "latency_timer before: $before"
[ "$before" != 1 ] || fail "the timer is 1 before any session"

expect 0 "a session as a user of dialout" "${user[@]}" "$QX5" -q --port /dev/ttyUSB0 info
[ "$(cat "$attr")" = "$before" ] && pass "the flag is put back at close" ||
  fail "latency_timer $(cat "$attr") after the session, $before before"

# during a paced 32 KiB read the attribute shows the flag
dir=$(mktemp -d)
chmod 777 "$dir"
"${user[@]}" "$QX5" -q --port /dev/ttyUSB0 read "$dir/all.bin" &
reader=$!
seen=""
for _ in $(seq 200); do
  seen="$seen $(cat "$attr")"
  kill -0 "$reader" 2>/dev/null || break
  sleep 0.05
done
wait "$reader" && pass "the paced read as a user" || fail "the paced read as a user"
echo "latency_timer during the read:$seen"
grep -qw 1 <<<"$seen" && pass "the flag is on during the session" ||
  fail "latency_timer never 1 during the session"
[ "$(cat "$attr")" = "$before" ] && pass "the flag is put back after the read" ||
  fail "latency_timer $(cat "$attr") after the read"

# a holder killed in its session (SIGKILL: none of the library's code runs)
# leaves the flag on, and the driver keeps it; the next session knows it for
# the library's own by its record (in /tmp/qx52serial-<uid>) and clears it at
# its close, whether its open reached the remote or not
"${user[@]}" "$QX5" -q --port /dev/ttyUSB0 read "$dir/killed.bin" &
holder=$!
for _ in $(seq 200); do
  [ "$(cat "$attr")" = 1 ] && break
  sleep 0.05
done
sleep 0.5
kill -9 "$holder"
wait "$holder" 2>/dev/null
[ "$(cat "$attr")" = 1 ] && pass "the flag stays on after the holder was killed" ||
  fail "latency_timer $(cat "$attr") after the SIGKILL (expected 1)"
"${user[@]}" "$QX5" -q --port /dev/ttyUSB0 info >/dev/null 2>&1
echo "the session after the killed one: status $?"
[ "$(cat "$attr")" = "$before" ] && pass "the next session clears the flag the killed one set" ||
  fail "latency_timer $(cat "$attr") after the next session, $before before"

expect_output "adapter latency: latency timer $before ms; the library sets low latency while it holds the port \(1 ms then\)" \
  "doctor reports the timer and that the flag is taken" "${user[@]}" "$QX5" --port /dev/ttyUSB0 doctor
[ "$(cat "$attr")" = "$before" ] && pass "doctor puts the flag back" ||
  fail "latency_timer $(cat "$attr") after doctor"
finish
