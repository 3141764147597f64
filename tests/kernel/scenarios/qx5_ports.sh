# qx5 on Debian's kernel with the system console and other programs about:
# the console (ttyS0, console=ttyS0) is named and left out of every scan; a
# UUCP lock file of a live process makes its port in use by that process (a
# stale one does not); a port another qx5 holds is held on every path; a
# user outside dialout is told the ports are refused.
#@ ttyS1 command,wake=4,id=M,size=1024
#@ ttyS2 command,wake=4,id=M,size=16384,pace=1
#@ timeout 300
. "$QX5_SRC/tests/kernel/lib.sh"
user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
dialout=(setpriv --reuid=nobody --regid=nogroup --groups=dialout --)
# the runner takes the console's node away; a system keeps it
[ -e /dev/ttyS0 ] || mknod -m 0620 /dev/ttyS0 c 4 64
grep ttyS0 /proc/consoles
settings=$(stty -g -F /dev/ttyS0)

expect_output "/dev/ttyS0 .*left out of the scan: the system console \(/proc/consoles lists ttyS0\)" \
  "ports names the console and why the scans leave it out" "$QX5" --cable serial ports
expect_output "left out of the scan: /dev/ttyS0: the system console" \
  "doctor says the console is left out" "$QX5" --cable serial doctor
"$QX5" --cable serial doctor | grep -q "outside the library's scan" &&
  fail "doctor takes the console for a port outside the library's table" || pass "doctor knows the console is in the table"
expect 0 "a scan finds the remote behind the console" "$QX5" -q --cable serial info
[ "$(stty -g -F /dev/ttyS0)" = "$settings" ] && pass "the console's settings are as they were" ||
  fail "a scan changed the console's settings"

mkdir -p /run/lock
sleep 60 &
holder=$!
printf '%10d\n' "$holder" >/run/lock/LCK..ttyS1
expect_output "/dev/ttyS1 is in use by sleep \(pid $holder\)" \
  "a live lock file's process holds the port" "$QX5" --cable serial --port /dev/ttyS1 info
expect_output "/dev/ttyS1 .*held by sleep \($holder\)" "ports names the lock's process" \
  "$QX5" --cable serial ports
kill "$holder"
wait "$holder" 2>/dev/null
expect 0 "a stale lock file (its process gone) holds nothing" "$QX5" -q --cable serial --port /dev/ttyS1 info
rm -f /run/lock/LCK..ttyS1

# a read by root holds ttyS2 (exclusive mode and its lock) for a few seconds
dir=$(mktemp -d)
"$QX5" -q --port /dev/ttyS2 read "$dir/held.bin" &
reader=$!
sleep 2
expect_output "/dev/ttyS2 is in use by qx5 \(pid $reader\)" "a held port is in use by the qx5 that holds it" \
  "${dialout[@]}" "$QX5" --port /dev/ttyS2 info
expect_output "held by another process: yes" "doctor finds it held" "${dialout[@]}" "$QX5" --port /dev/ttyS2 doctor
"${dialout[@]}" "$QX5" --port /dev/ttyS2 doctor | grep -q "line settings applied" &&
  fail "doctor went on to the line on a held port" || pass "doctor stops at the hold"
expect_output "/dev/ttyS2 .*held by (another process|qx5)" "ports lists the held port as held" \
  "${dialout[@]}" "$QX5" --cable serial ports
wait "$reader" && pass "the holder's read ended well" || fail "the holder's read failed"

expect_output "no permission to open /dev/ttyS1, /dev/ttyS2 \(the group dialout gives it\)" \
  "a user outside dialout is told the scan's ports are refused" "${user[@]}" "$QX5" --cable serial info
finish
