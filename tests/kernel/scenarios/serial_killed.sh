# A host killed (SIGKILL) in the middle of a whole-memory read, on the
# kernel's 8250 driver and behind the FTDI adapter: the kernel closes the
# port with the remote still awake, nothing reset or restored. Each later
# open reaches the remote with its own connection code, whatever it was
# left doing: command remotes of every wake sequence whose monitor takes
# the next host's bytes as the rest of a request (patient=1: the packet
# probe's 0x53 begins a write; 2, 3 and 5 on the 8250, whose break they
# need, 4 behind the adapter), and a packet remote left communicating in
# the middle of a read. Then once more with the port's settings changed
# since by another program (stty), which leaves the open no sign of the
# dead session: a round that hears nothing resets every remote and runs
# again.
#@ ttyS1 command,wake=2,id=S,size=32640,patient=1,pace=1
#@ ttyS2 command,wake=3,id=M,size=32640,patient=1,pace=1
#@ ttyS3 command,wake=5,id=M,size=32640,patient=1,pace=1
#@ ttyUSB0 command,wake=4,id=M,size=32640,patient=1,pace=1
#@ ttyUSB1 packet,adr=4,layout=length,size=65536,pace=1
#@ timeout 800
. "$QX5_SRC/tests/kernel/lib.sh"

# killed_mid_read PORT: a qx5 read of the whole memory, killed 3 s in. Every
# remote is paced at the line's rate, so the read lasts at least the 8.5 s
# its bytes take at 38400 baud (QEMU's 8250 passes bytes as fast as they
# come, and an unpaced read could end before the kill).
killed_mid_read() {
  local port=$1 dir pid
  dir=$(mktemp -d)
  "$QX5" -q --port "$port" read "$dir/cut.bin" >/dev/null 2>&1 &
  pid=$!
  sleep 3
  if kill -0 "$pid" 2>/dev/null; then
    kill -9 "$pid"
    wait "$pid" 2>/dev/null
    pass "$port: qx5 killed in the middle of its read"
  else
    wait "$pid"
    fail "$port: the read ended before the kill (status $?)"
  fi
  rm -rf "$dir"
}

# reached PORT PATTERN: two opens in a row name the remote's code, and two
# reads of the whole memory agree.
reached() {
  local port=$1 pattern=$2 dir
  dir=$(mktemp -d)
  expect_output "$pattern" "$port: info after the killed session" "$QX5" -q --port "$port" info
  expect 0 "$port: read after the killed session" "$QX5" -q --port "$port" read "$dir/a.bin"
  expect 0 "$port: read again" "$QX5" -q --port "$port" read "$dir/b.bin"
  if cmp -s "$dir/a.bin" "$dir/b.bin"; then pass "$port: both reads agree"; else fail "$port: the reads differ"; fi
  rm -rf "$dir"
}

check_port() {
  local port=$1 pattern=$2
  killed_mid_read "$port"
  reached "$port" "$pattern"
  killed_mid_read "$port"
  # another program's settings since; its close keeps the modem lines
  stty -F "$port" 9600 -hupcl cs8 -cstopb
  reached "$port" "$pattern"
}

check_port /dev/ttyS1 "connection: +2 "
check_port /dev/ttyS2 "connection: +3 "
check_port /dev/ttyS3 "connection: +5 "
check_port /dev/ttyUSB0 "connection: +4 "
check_port /dev/ttyUSB1 "connection: +1281 "
finish
