# The runner from a checkout anywhere (tests/kernel/selftest/paths_test.sh):
# lib.sh came from the checkout's share, and qx5 reads the build and serves
# the remote on the 8250 as root and as a user in dialout.
#@ ttyS1 command,wake=4,id=M,size=1024
#@ timeout 120
. "$QX5_SRC/tests/kernel/lib.sh"
echo "checkout $QX5_SRC, build $QX5_BUILD, scenario $0"
dialout=(setpriv --reuid=nobody --regid=nogroup --groups=dialout --)
expect_output "signature: +VIRTUALM" "qx5 as root" "$QX5" -q --port /dev/ttyS1 info
expect_output "signature: +VIRTUALM" "qx5 as a user in dialout" "${dialout[@]}" "$QX5" -q --port /dev/ttyS1 info
finish
