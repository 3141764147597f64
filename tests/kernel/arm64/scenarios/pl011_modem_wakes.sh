# A command remote waking on the modem lines alone (sequence 4) on the
# PL011, and a packet remote behind QEMU's FTDI adapter on the virt
# machine's xHCI controller (ftdi_sio); then a scan without --port.
#@ ttyAMA0 command,wake=4,id=e,size=1024
#@ ttyUSB0 packet,adr=2,size=2048
#@ timeout 300
. "$QX5_SRC/tests/kernel/lib.sh"
remote_round /dev/ttyAMA0 "connection: +4 "
remote_round /dev/ttyUSB0 "connection: +1 "
expect_output "port: +/dev/tty(AMA0|USB0)" "a scan finds a remote" "$QX5" -q info
finish
