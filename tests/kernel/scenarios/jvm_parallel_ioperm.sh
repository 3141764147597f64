# The parallel library's JVM test (-Xcheck:jni) as root: the direct path
# (ioperm and port instructions) on QEMU's LPTs at 378, 278 and 3BC, the
# remote at 278.
#@ lpt 378 278 3BC
#@ bus port=278,size=512,image=demo,sig=52432D37C9FF8041,nackdata=100
#@ timeout 300
. "$QX5_SRC/tests/kernel/lib.sh"
if jvm com.tessaline.qx5.test.ParallelJniTest virtual; then pass "ParallelJniTest, direct path"; else fail "ParallelJniTest, direct path"; fi
finish
