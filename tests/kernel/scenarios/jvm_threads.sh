# HostThreadsTest (-Xcheck:jni): both shipped libraries in one JVM, threads
# calling both at once on the kernel's drivers: a packet remote behind the
# FTDI adapter, another on an 8250 port whose node is made under a name
# beyond ASCII, and the parallel remote at 278 through the direct path.
#@ ttyS1 packet,adr=4,layout=length
#@ ttyUSB0 packet,adr=2,layout=sig,sig=3JAVA01,start=0x1000,size=4096
#@ lpt 378 278
#@ bus port=278,size=512,sig=515835484F535431
#@ timeout 300
. "$QX5_SRC/tests/kernel/lib.sh"
mknod -m 0660 "/dev/ttyUSB$(printf '\303\251')" c 4 65 && rm /dev/ttyS1
if jvm com.tessaline.qx5.test.HostThreadsTest; then pass "HostThreadsTest"; else fail "HostThreadsTest"; fi
finish
