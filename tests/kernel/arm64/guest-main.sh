#!/bin/bash
# The guest half of tests/kernel/arm64/run (arm64 bash in the host's root,
# the checkout and the ARM build on shares of their own under /run/qx5):
# the arm64 bash and coreutils (QX5_ARM_TOOLS), then the arm64 busybox's
# applets, first in PATH (the root's own programs are x86's), the
# scenario's nodes with Debian's owners, the scenario, its output, status
# and times in the results share.
R=/run/results
. "$R/env"
export PATH=$QX5_ARM_TOOLS/bin:$QX5_ARM_TOOLS/usr/bin:/tmp/arm64-bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/tmp LANG=C.UTF-8 QX5_SRC QX5_BUILD QX5_RESULTS=$R JAVA
up() { cut -d' ' -f1 /proc/uptime; }
echo "boot $(up)" >"$R/times"
{
  for _ in $(seq 100); do
    n=$(ls /dev/ttyUSB* 2>/dev/null | wc -l)
    [ "$n" -ge "$QX5_USB_COUNT" ] && break
    sleep 0.1
  done
  for t in /dev/ttyAMA* /dev/ttyUSB*; do
    [ -e "$t" ] && chgrp dialout "$t" && chmod 0660 "$t"
  done
} >"$R/setup.log" 2>&1
cd /tmp
bash "$QX5_SCENARIO" "${QX5_ARGS[@]}" >"$R/output" 2>&1
rc=$?
echo "scenario $(up)" >>"$R/times"
echo "$rc" >"$R/rc"
