#!/bin/bash
# The guest half of the runner, run by the initramfs's init inside the
# host's root (read-only), the checkout and the build on shares of their own
# under /run/qx5: loads the drivers, gives the device nodes the
# owners udev would give them, runs the scenario and leaves its output,
# status and times in the results share.
R=/run/results
. "$R/env"
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/tmp LANG=C.UTF-8 QX5_SRC QX5_BUILD QX5_RESULTS=$R
up() { cut -d' ' -f1 /proc/uptime; }
echo "boot $(up)" >"$R/times"
{
  # 8250 is built into Debian's kernel; the rest are modules.
  modprobe -a xhci_pci usbserial ftdi_sio parport_pc ppdev
  # No udev here: the scenario's nodes get Debian's owners and modes, and
  # the console and the UARTs with no hardware behind them are taken away,
  # so a scan sees only the scenario's ports.
  for _ in $(seq 100); do
    n=$(ls /dev/ttyUSB* 2>/dev/null | wc -l)
    [ "$n" -ge "$QX5_USB_COUNT" ] && break
    sleep 0.1
  done
  rm -f /dev/ttyS0
  for t in /dev/ttyS*; do
    [ "$(cat "/sys/class/tty/${t#/dev/}/type" 2>/dev/null)" = 0 ] && rm -f "$t"
  done
  for t in /dev/ttyS* /dev/ttyUSB*; do
    [ -e "$t" ] && chgrp dialout "$t" && chmod 0660 "$t"
  done
  for p in /dev/parport*; do
    [ -e "$p" ] && chgrp lp "$p" && chmod 0660 "$p"
  done
  # A build other users cannot read (the scenarios run some commands as
  # nobody): a copy of it without object files, readable by all.
  if [ "${QX5_BUILD_COPY:-0}" = 1 ]; then
    copy=/run/qx5/build-copy
    mkdir -p "$copy"
    tar -C "$QX5_BUILD" --exclude=CMakeFiles --exclude='*.o' --exclude=./kernel -cf - . |
      tar -C "$copy" -xf -
    chmod -R a+rX "$copy"
    QX5_BUILD=$copy
  fi
} >"$R/setup.log" 2>&1
cd /tmp
bash "$QX5_SCENARIO" "${QX5_ARGS[@]}" >"$R/output" 2>&1
rc=$?
echo "scenario $(up)" >>"$R/times"
echo "$rc" >"$R/rc"
