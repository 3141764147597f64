# The open's probes on the kernel's 8250 driver meet bytes they did not ask
# for: a command remote's first test answer comes 150 ms or 600 ms late,
# inside the next wake sequence's steps, and a packet remote's start reply
# 300 ms late, inside the first command sequence. Each open still names the
# sequence the remote woke on (the round is run again once the line owes
# nothing), and the remote then reads and writes as any other.
#@ ttyS1 command,wake=3,id=S,size=2048,replydelay=1:150
#@ ttyS2 command,wake=2,id=M,size=2048,replydelay=1:600
#@ ttyS3 packet,adr=2,size=2048,replydelay=1:300
#@ timeout 420
. "$QX5_SRC/tests/kernel/lib.sh"
remote_round /dev/ttyS1 "connection: +3 "
remote_round /dev/ttyS2 "connection: +2 "
remote_round /dev/ttyS3 "connection: +1 "
finish
