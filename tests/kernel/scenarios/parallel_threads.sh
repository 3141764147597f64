# The parallel library's direct path (ioperm and port instructions) as root,
# with the remote opened on one thread and read on another that existed
# before the open (tests/parallel/threads_host.cpp).
#@ lpt 378
#@ bus port=378,size=2048,image=demo
#@ timeout 180
. "$QX5_SRC/tests/kernel/lib.sh"
expect 0 "a remote opened on one thread, driven from another" \
  env QX5_IN_GUEST=1 "$QX5_BUILD/bin/parallel_threads_host" 378
finish
