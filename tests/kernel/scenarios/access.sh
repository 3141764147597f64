# Nodes the user may not open (Debian's 0660 root:dialout and root:lp, a user
# outside the groups), the same user in the groups, and a parallel port
# another ppdev client holds the claim on.
#@ ttyS1 command,wake=4,id=M,size=1024
#@ lpt 378
#@ bus port=378,size=512,image=demo
#@ timeout 300
. "$QX5_SRC/tests/kernel/lib.sh"
user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
dialout=(setpriv --reuid=nobody --regid=nogroup --groups=dialout --)
lp=(setpriv --reuid=nobody --regid=nogroup --groups=lp --)
ls -l /dev/ttyS1 /dev/parport0
expect_refusal 2 "no permission to open /dev/ttyS1" "serial: a user outside dialout is refused: no permission" \
  "${user[@]}" "$QX5" -q --cable serial --port /dev/ttyS1 info
expect_output "permission: no \(group dialout would give it\)" "serial: doctor names the group that gives access" "${user[@]}" "$QX5" -q --cable serial --port /dev/ttyS1 doctor
expect 0 "serial: the same user in dialout" "${dialout[@]}" "$QX5" -q --cable serial --port /dev/ttyS1 info
# neither way to the port is open to the user: qx5 says why, and doctor
# names the group
expect_refusal 2 "no way to parallel port 378: .*no permission to open /dev/parport0 \\(the group lp gives it\\)" \
  "parallel: a user outside lp is refused: no permission" \
  "${user[@]}" "$QX5" -q --cable parallel --port 378 info
expect_output "/dev/parport0 .*no access \(group lp would give it\)" \
  "parallel: doctor says the device is refused, and which group gives it" \
  "${user[@]}" "$QX5" -q --cable parallel --port 378 doctor
expect 0 "parallel: the same user in lp" "${lp[@]}" "$QX5" -q --cable parallel --port 378 info

# another client holds the port's claim for 8 s
"$QX5_BUILD/bin/qx5_kernel_host" claim /dev/parport0 8 >/tmp/holder &
holder=$!
for _ in $(seq 50); do grep -q claimed /tmp/holder && break; sleep 0.1; done
grep -q claimed /tmp/holder && pass "another client claimed the port" || fail "the holder did not claim the port"
t0=$(date +%s%N)
expect_refusal 2 "parallel port 378 \(/dev/parport0\) is in use: claimed by ppdev" \
  "parallel: a port another client holds is given up: in use" "${lp[@]}" "$QX5" -q --cable parallel --port 378 info
ms=$((($(date +%s%N) - t0) / 1000000))
echo "given up after $ms ms"
[ "$ms" -lt 6000 ] && pass "given up within the claim's bound" || fail "given up only after $ms ms"
wait "$holder"
expect 0 "parallel: the port once the other client let go" "${lp[@]}" "$QX5" -q --cable parallel --port 378 info
finish
