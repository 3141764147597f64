# Read by ctest in the Linux ARM builds, after every suite's tests are known:
# the cases that meet a limit of qemu-user, which emulates the target's
# system calls on this machine's kernel, are not run there. Each is
# disabled (ctest lists it as not run) with label "qemu-limit" and its
# reason printed here. They run natively (default preset), and the arm64 and
# armhf builds of them on the real arm64 kernel of tests/kernel/arm64
# (scenarios/qemu_limits.sh), where these limits do not exist.

# qemu_limit(<reason> <test>...): the tests not run, and why
function(qemu_limit why)
  foreach(t IN LISTS ARGN)
    set_tests_properties("${t}" PROPERTIES DISABLED ON LABELS qemu-limit)
    message("not run under qemu-user: ${t}: ${why} (run on the arm64 kernel: kernel.*.qemu_limits)")
  endforeach()
endfunction()

# qemu-user refuses a clone that shares memory without being a thread, so
# the parallel library's claimer never starts: every claim of the kernel's
# device is then the exclusive one the library makes without a claimer
# (natively: KernelDevice.WithoutAClaimerEveryCallClaimsThePortExclusively).
qemu_limit("qemu-user starts no clone that shares memory without being a thread (the claimer)"
  parallel.KernelDevice.OpensFindTheDeviceByItsListedBaseAndEveryCallClaimsItForItsOwnDuration
  parallel.KernelDevice.TheClaimsBoundUsesNoSignalOfTheHosts
  parallel.KernelDevice.APortAnotherClientHoldsIsGivenUpAfterABoundAndTheScanGoesOn
  parallel.KernelDevice.TwoHostsOnOnePortTakeTurnsWithoutFailing
  parallel.KernelDevice.AnOpenAfterAFailedAccessClaimsThePortAfresh
  interpose.BothFamilies.EachLibraryReadsItsOwnRemote)

# (parameterised cases carry gtest's "  # GetParam() = ..." in their names)
qemu_limit("select() on a descriptor above 1023 aborts qemu-user (its own fd_set)"
  "serial.serial_wide_descriptor_test.Cases/WideDescriptor.EveryCallEndsWithinItsBound/silent_port_under_signals  # GetParam() = silent_port_under_signals"
  "serial.serial_wide_descriptor_test.Cases/WideDescriptor.EveryCallEndsWithinItsBound/settings_refused  # GetParam() = settings_refused"
  "serial.serial_wide_descriptor_test.Cases/WideDescriptor.EveryCallEndsWithinItsBound/adapter_stopped_draining  # GetParam() = adapter_stopped_draining"
  "serial.serial_wide_descriptor_test.Cases/WideDescriptor.EveryCallEndsWithinItsBound/transfers  # GetParam() = transfers")

qemu_limit("qemu-user refuses TIOCGEXCL (ENOSYS): the test cannot read the exclusive mode"
  "serial.serial_held_port_test.WaysOut/PortRelease.HeldWhileOpenAndFreeAfterwards/close  # GetParam() = close")

# qx5 started as another user (nobody, or a user outside a group): ARM
# programs start other ARM programs only in the user namespace of
# qemu-user.sh, which maps root alone, so no other user exists there.
qemu_limit("runs qx5 as another user, and the namespace where ARM programs start ARM programs maps root alone"
  qx5.Qx5.AnImageInAFolderThatCannotBeWrittenIsNamedSo
  qx5.Diagnose.APortHeldExclusivelyIsHeldInInfoAndDoctor
  qx5.Diagnose.APortTheUserMayNotOpenIsRefusedNotSilent
  qx5.Diagnose.ALibraryFolderTheUserMayNotLookIntoIsNamed)
