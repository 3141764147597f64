# qx5 on the kernel's 8250 driver: the original wake sequence (5) and both
# packet layouts with 2- and 4-byte addresses on ttyS1-3, and a command
# remote woken without break (4) behind the FTDI adapter.
#@ ttyS1 command,wake=5,id=M,size=2048
#@ ttyS2 packet,adr=2,layout=sig,size=2048
#@ ttyS3 packet,adr=4,layout=length,marker=1,size=4096
#@ ttyUSB0 command,wake=4,id=S,size=2048
#@ timeout 480
. "$QX5_SRC/tests/kernel/lib.sh"
remote_round /dev/ttyS1 "connection: +5 "
remote_round /dev/ttyS2 "connection: +1 .*2-byte"
remote_round /dev/ttyS3 "connection: +768 .*size block"
remote_round /dev/ttyUSB0 "connection: +4 "
finish
