# Signals at 5 kHz to the thread that calls the libraries (a handler without
# SA_RESTART): whole-memory writes and reads on the 8250, the FTDI adapter
# and the LPT (direct path and kernel device) must end and be exact.
#@ ttyS1 command,wake=2,id=M,size=2048
#@ ttyUSB0 packet,adr=4,layout=length,size=4096
#@ lpt 378
#@ bus port=378,size=512,image=demo
#@ timeout 480
. "$QX5_SRC/tests/kernel/lib.sh"
host=$QX5_BUILD/bin/qx5_kernel_host
expect 0 "8250, command remote" "$host" signals "$LIBDIR/libqx52serial.so" /dev/ttyS1 0 2
expect 0 "FTDI adapter, packet remote" "$host" signals "$LIBDIR/libqx52serial.so" /dev/ttyUSB0 0 4
expect 0 "LPT, direct path" "$host" signals "$LIBDIR/libqx5parallel.so" 378 512 3
expect 0 "LPT, kernel device" setpriv --bounding-set=-sys_rawio -- "$host" signals "$LIBDIR/libqx5parallel.so" 378 512 3
finish
