# The arm64 build's cases that qemu-user cannot run (tests/cross/qemu_limits.cmake
# names them and why), run natively on the real arm64 kernel instead: the
# parallel library's claimer (a clone sharing memory), and the kernel-device
# cases whose seccomp filter qemu-user refuses; select() above descriptor
# 1023; TIOCGEXCL; qx5 run as another user.
#@ timeout 400
. "$QX5_SRC/tests/kernel/lib.sh"
bin=$QX5_BUILD/bin
expect 0 "the kernel-device cases, with the claimer" "$bin/parallel_ppdev_tests" --gtest_filter='KernelDevice.*'
expect 0 "both families in one process, with the claimer" "$bin/interpose_both_test" \
  --gtest_filter='BothFamilies.EachLibraryReadsItsOwnRemote'
expect 0 "descriptors above 1023" "$bin/serial_wide_descriptor_test"
expect 0 "a held port's exclusive mode" "$bin/serial_held_port_test" --gtest_filter='WaysOut/PortRelease.*'
expect 0 "qx5 run as another user" "$bin/qx5_tool_test" \
  --gtest_filter='Qx5.AnImageInAFolderThatCannotBeWrittenIsNamedSo'
expect 0 "qx5 on ports held by or refused to another user" "$bin/qx5_diagnose_test" \
  --gtest_filter='Diagnose.APortHeldExclusivelyIsHeldInInfoAndDoctor:Diagnose.APortTheUserMayNotOpenIsRefusedNotSilent:Diagnose.ALibraryFolderTheUserMayNotLookIntoIsNamed'
finish
