# The serial library and qx5 of the arm64 build on the PL011 (amba-pl011,
# ttyAMA0) of a real arm64 kernel: a command remote woken by break and DTR
# (sequence 3), which only the guest's register writes carried to the line
# can wake; then the whole round of lib.sh (read, write, verify, doctor).
#@ ttyAMA0 command,wake=3,id=S,size=2048
#@ timeout 300
. "$QX5_SRC/tests/kernel/lib.sh"
remote_round /dev/ttyAMA0 "connection: +3 "
finish
