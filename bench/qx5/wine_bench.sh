#!/usr/bin/env bash
# Runs qx5_wine_bench.exe beside qx5.exe and QX52Serial.dll under wine on a
# paced virtual remote (tests/cross/wine_serial.sh's rig). Prints a ratio.
#   bench/qx5/wine_bench.sh [preset]   (x-win32 by default; its build and
#   the x-linux-i386 virtual line must exist)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
preset=${1:-x-win32}
bin=$root/build/$preset/bin
if [ "$preset" = x-win32 ]; then
  preload=$root/build/x-linux-i386/simlib/libqx5vserial.so
else
  preload=$root/build/default/simlib/libqx5vserial.so
fi
size=8192
export WINEPREFIX=$root/build/$preset/wine-qx5-bench
export QX5SIM_SERIAL="/dev/qx5-com1=packet,link=1,pace=1,adr=2,layout=sig,sig=3BENCH,start=0,size=$size"
cd "$bin"
exec "$root/tests/cross/wine_serial.sh" "$preload" qx5_wine_bench.exe "$size" 3
