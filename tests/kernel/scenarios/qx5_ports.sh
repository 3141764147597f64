# qx5 on Debian's kernel with the system console and other programs about:
# the console (ttyS0, console=ttyS0) is named and left out of every scan; a
# UUCP lock file of a live process makes its port in use by that process (a
# stale one does not); a user outside dialout is told the ports are refused.
#@ ttyS1 command,wake=4,id=M,size=1024
#@ timeout 300
. "$QX5_SRC/tests/kernel/lib.sh"
user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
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

expect_output "no permission to open /dev/ttyS1 \(the group dialout gives it\)" \
  "a user outside dialout is told the scan's ports are refused" "${user[@]}" "$QX5" --cable serial info
finish
