# A serial port another process holds: while one qx5 reads the remote, a
# second qx5 on the same port must be refused and must not disturb the
# first (as root and as a user in dialout).
#@ ttyS1 command,wake=4,id=M,size=16384,pace=1
#@ timeout 300
. "$QX5_SRC/tests/kernel/lib.sh"
dialout=(setpriv --reuid=nobody --regid=nogroup --groups=dialout --)
dir=$(mktemp -d); chmod 0777 "$dir"
expect 0 "a first read" "$QX5" -q --port /dev/ttyS1 read "$dir/ref.bin"
for who in root dialout; do
  as=(); [ "$who" = dialout ] && as=("${dialout[@]}")
  rm -f "$dir/held.bin"
  "${as[@]}" "$QX5" -q --port /dev/ttyS1 read "$dir/held.bin" >"$dir/first.log" 2>&1 &
  first=$!
  sleep 2
  kill -0 "$first" 2>/dev/null && pass "$who: the first read is still going" || fail "$who: the first read ended too soon"
  expect_refusal 2 "/dev/ttyS1 is in use by qx5 \(pid $first\)" \
    "$who: a second qx5 on the held port is refused: in use by the first" "${as[@]}" "$QX5" -q --port /dev/ttyS1 info
  wait "$first"; rc=$?
  cat "$dir/first.log"
  [ "$rc" -eq 0 ] && pass "$who: the first read ended well" || fail "$who: the first read: status $rc"
  cmp -s "$dir/ref.bin" "$dir/held.bin" && pass "$who: the first read is right" || fail "$who: the first read's data differ"
done
finish
