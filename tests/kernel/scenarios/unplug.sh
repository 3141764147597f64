# A real USB unplug (QMP device_del of QEMU's FTDI adapter) in the middle of
# a write and a replug (device_add), twice, under one long-lived JVM that goes
# on using the serial library, closing the dead port each time ("open" as
# the argument: the second time the port is left open, and the kernel then
# names the new adapter anew).
#@ ttyUSB0 packet,adr=4,layout=length,size=8192,pace=1
#@ timeout 300
. "$QX5_SRC/tests/kernel/lib.sh"
echo ftdi0 >/tmp/adapter
cat >/tmp/unplug <<'END'
. "$QX5_SRC/tests/kernel/lib.sh"
qmp "{\"execute\":\"device_del\",\"arguments\":{\"id\":\"$(cat /tmp/adapter)\"}}"
for _ in $(seq 200); do
  [ -z "$(ls /sys/bus/usb-serial/devices/)" ] && exit 0
  sleep 0.1
done
echo "the adapter did not go"; exit 1
END
cat >/tmp/replug <<'END'
. "$QX5_SRC/tests/kernel/lib.sh"
id=ftdi$(($(date +%s%N) % 100000))
echo "$id" >/tmp/adapter
qmp "{\"execute\":\"device_add\",\"arguments\":{\"driver\":\"usb-serial\",\"id\":\"$id\",\"bus\":\"xhci.0\",\"chardev\":\"u0\",\"always-plugged\":true}}"
for _ in $(seq 200); do
  for t in /dev/ttyUSB*; do [ -c "$t" ] && exit 0; done
  sleep 0.1
done
echo "no adapter appeared"; exit 1
END
if jvm com.tessaline.qx5.test.UnplugTest "bash /tmp/unplug" "bash /tmp/replug" "${1:-closed}"; then
  pass "UnplugTest"
else
  fail "UnplugTest"
fi
dmesg | grep -iE "usb|ftdi|ttyUSB" | tail -20
finish
