# The parallel library's JVM test (-Xcheck:jni) without CAP_SYS_RAWIO: the
# kernel's parport_pc and ppdev drivers on QEMU's LPTs at 378, 278 and 3BC,
# the remote at 278, with the printer driver lp registered on every port.
#@ lpt 378 278 3BC
#@ bus port=278,size=512,image=demo,sig=52432D37C9FF8041,nackdata=100
#@ timeout 300
. "$QX5_SRC/tests/kernel/lib.sh"
modprobe lp
out=$(timeout -k 5 240 setpriv --bounding-set=-sys_rawio -- "$JAVA" -Xcheck:jni -XX:-UsePerfData \
  -Djava.library.path="$LIBDIR" -cp "$CLASSES" com.tessaline.qx5.test.ParallelJniTest virtual 2>&1)
rc=$?
echo "$out"
if [ $rc -eq 0 ] && ! grep -qE 'WARNING|FATAL ERROR in native method|JNI warning|Exception in thread' <<<"$out"; then
  pass "ParallelJniTest, kernel device path"
else
  fail "ParallelJniTest, kernel device path"
fi
finish
