#!/bin/sh
# Runs a program of a Linux ARM build under qemu-user: the emulator of the
# linux-arm64 and linux-armhf toolchains (CMAKE_CROSSCOMPILING_EMULATOR).
# Usage: qemu-user.sh QEMU_DIR PROGRAM [ARGS...]
#
# The program runs in a user and mount namespace of its own in which the
# kernel hands every arm64 and armhf executable to the static qemu-user
# binaries in QEMU_DIR (a private binfmt_misc, nothing registered for the
# rest of the machine), so a program that starts another ARM program (a
# tool re-executing itself, a JVM started with a preloaded library) works
# as it does natively; PROGRAM may also be a host script starting them.
# The static qemu takes no LD_PRELOAD of its own: the environment reaches
# the emulated program, whose loader preloads the ARM libraries named there.
# The target's loader and libraries are Debian's multiarch ones
# (libc6:arm64, libc6:armhf), so no other sysroot is mixed in. Root in the
# namespace lacks the capabilities root has outside it (it cannot open a
# terminal another holds in exclusive mode, for one), so only the programs
# that need it run here.
set -eu
dir=$1
shift
if [ "${QX5_QEMU_NAMESPACE:-}" != "$dir" ]; then
    for q in aarch64 arm; do
        if [ ! -x "$dir/qemu-$q-static" ]; then
            echo "qemu-user.sh: $dir/qemu-$q-static missing (scripts/setup-cross unpacks it)" >&2
            exit 127
        fi
    done
    QX5_QEMU_NAMESPACE=$dir exec unshare --user --map-root-user --mount "$0" "$dir" "$@"
fi

# Inside the namespace: a binfmt_misc of our own (Linux 6.7 and later give
# a user namespace one), the interpreters opened now (F) and handed the
# program's own argv[0] (P).
bin=/proc/sys/fs/binfmt_misc
if [ ! -e "$bin/qemu-aarch64" ]; then
    if ! mount -t binfmt_misc binfmt_misc "$bin"; then
        echo "qemu-user.sh: no binfmt_misc of its own in a user namespace (Linux 6.7 or later has one)" >&2
        exit 1
    fi
    elf_mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    printf '%s' ":qemu-aarch64:M::\\x7fELF\\x02\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\xb7\\x00:$elf_mask:$dir/qemu-aarch64-static:FP" \
        >"$bin/register"
    printf '%s' ":qemu-arm:M::\\x7fELF\\x01\\x01\\x01\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x00\\x02\\x00\\x28\\x00:$elf_mask:$dir/qemu-arm-static:FP" \
        >"$bin/register"
fi
exec "$@"
