# The runner end to end: the guest boots, the host's root and the build are
# there, the drivers load, the scenario's ports appear, qx5 runs.
#@ ttyS1 silent
#@ ttyUSB0 silent
#@ lpt 378
#@ timeout 120
. "$QX5_SRC/tests/kernel/lib.sh"
uname -r
expect 0 "qx5 runs in the guest" "$QX5" --help
for m in 8250 ftdi_sio parport_pc ppdev; do
  if [ -d "/sys/module/$m" ]; then pass "driver $m"; else fail "driver $m is not loaded"; fi
done
for n in /dev/ttyS1 /dev/ttyUSB0 /dev/parport0; do
  if [ -c "$n" ]; then pass "$n"; else fail "$n is missing"; fi
done
ls -l /dev/ttyS* /dev/ttyUSB* /dev/parport* 2>&1
cat /proc/sys/dev/parport/parport0/base-addr
finish
