# The PL011 as QEMU models it without the register writes carried to the
# line: the same command remote as pl011_break_wakes.sh stays asleep, and
# qx5 says no remote answered (what pl011_break_wakes.sh owes to the line state).
#@ ttyAMA0 command,wake=3,id=S,size=2048
#@ pl011 bare
#@ timeout 300
. "$QX5_SRC/tests/kernel/lib.sh"
expect 2 "a bare PL011 wakes no remote" "$QX5" -q --port /dev/ttyAMA0 info
finish
