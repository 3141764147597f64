# The parallel library on the kernel's parport_pc and ppdev drivers, as a
# user that ioperm refuses (nobody, in group lp): the port is claimed only
# within each call, another program claims it between calls, a held port
# fails a call within the bound while the host's own SIGRTMAX use loses
# nothing, a port let go during the wait is taken, two programs take turns,
# a child forked during a call claims afresh, and neither a re-open on another base nor an unload with the remote open
# leaves the device open or claimed (tests/parallel/kernel_host.cpp); then
# the same with the kernel's list of the port's holder hidden, so that a
# claim of a held port sleeps in the kernel.
#@ lpt 378
#@ bus port=378,size=2048,image=demo
#@ timeout 300
. "$QX5_SRC/tests/kernel/lib.sh"
lp=$(getent group lp | cut -d: -f3)
host=(env QX5_IN_GUEST=1 setpriv --reuid=65534 --regid="$lp" --clear-groups
  "$QX5_BUILD/bin/parallel_kernel_host" 378 /dev/parport0)
expect 0 "the library's claims on the kernel's device" "${host[@]}"
# with the kernel's list of the port's holder hidden, a claim of a held
# port sleeps in the kernel and is stopped by the library's own claimer
active=/proc/sys/dev/parport/parport0/devices/active
expect 0 "the same with no holder listed" unshare -m sh -c \
  'mount --bind /dev/null "$0" && exec "$@"' "$active" "${host[@]}"
finish
