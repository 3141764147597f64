# A packet remote on the PL011, with its 4-byte addresses and length-first
# information block.
#@ ttyAMA0 packet,adr=4,layout=length,size=8192
#@ timeout 300
. "$QX5_SRC/tests/kernel/lib.sh"
remote_round /dev/ttyAMA0 "connection: +1281 "
finish
