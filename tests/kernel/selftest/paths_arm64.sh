# The arm64 runner from a checkout anywhere (tests/kernel/selftest/paths_test.sh):
# lib.sh came from the checkout's share, the ARM build's qx5 serves the
# remote on the PL011, whose line state came from the preloaded library.
#@ ttyAMA0 command,wake=4,id=M,size=1024
#@ timeout 120
. "$QX5_SRC/tests/kernel/lib.sh"
echo "checkout $QX5_SRC, build $QX5_BUILD, scenario $0"
expect_output "signature: +VIRTUALM" "qx5 of the ARM build" "$QX5" -q --port /dev/ttyAMA0 info
finish
