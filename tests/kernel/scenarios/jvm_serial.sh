# The serial library's JVM test (-Xcheck:jni) on the kernel's drivers: a
# silent 8250 port, a packet remote behind the FTDI adapter, and a command
# remote woken with break on an 8250 port whose node the test knows as
# /dev/ttyUSB1 (QEMU's FTDI model ignores break, so that remote sits on a
# UART; the library finds ports by name).
#@ ttyS1 silent
#@ ttyS2 command,wake=3,id=M,start=0,size=2048
#@ ttyUSB0 packet,adr=2,layout=sig,sig=3JAVA01,start=0x1000,size=4096
#@ timeout 300
. "$QX5_SRC/tests/kernel/lib.sh"
mknod -m 0660 /dev/ttyUSB1 c 4 66 && chgrp dialout /dev/ttyUSB1 && rm /dev/ttyS2
if jvm com.tessaline.qx5.test.SerialJniTest; then pass "SerialJniTest"; else fail "SerialJniTest"; fi
finish
