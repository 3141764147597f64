# qx5 info, read, write, verify, doctor on the LPT with lp loaded: as root
# (the direct path), as root without CAP_SYS_RAWIO and as a user in group lp
# (both the kernel's ppdev device).
#@ lpt 378
#@ bus port=378,size=2048,image=demo
#@ timeout 480
. "$QX5_SRC/tests/kernel/lib.sh"
modprobe lp
[ -e /dev/lp0 ] && pass "lp is registered on parport0" || fail "no /dev/lp0"
remote_round 378 "signature: +TSR-4A02" --cable parallel
AS=(setpriv --bounding-set=-sys_rawio --)
remote_round 378 "signature: +TSR-4A02" --cable parallel
AS=(setpriv --reuid=nobody --regid=nogroup --groups=lp --)
remote_round 378 "signature: +TSR-4A02" --cable parallel
finish
