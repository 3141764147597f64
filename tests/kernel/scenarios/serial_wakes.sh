# qx5 on the kernel's 8250 driver: the three wake sequences of the command
# remotes with break (2, 3) and without (4) on ttyS1-3, and a packet remote
# behind the FTDI adapter (ftdi_sio); then a scan without --port.
#@ ttyS1 command,wake=2,id=M,size=2048
#@ ttyS2 command,wake=3,id=S,size=2048
#@ ttyS3 command,wake=4,id=e,size=1024
#@ ttyUSB0 packet,adr=2,size=2048
#@ timeout 420
. "$QX5_SRC/tests/kernel/lib.sh"
remote_round /dev/ttyS1 "connection: +2 "
remote_round /dev/ttyS2 "connection: +3 "
remote_round /dev/ttyS3 "connection: +4 "
remote_round /dev/ttyUSB0 "connection: +1 "
expect_output "port: +/dev/ttyS1" "a scan finds the first port in scan order" "$QX5" -q info
finish
