#!/usr/bin/env bash
# The runner from checkouts where the guest could not reach them by their
# own paths: one under /tmp (the guest mounts a tmpfs there) with a space
# and a comma in its name (LD_PRELOAD and QEMU's options), one inside a
# folder of mode 0700 (a home folder as adduser makes it), and one there
# whose files only their owner may read (made with umask 077). Each
# "checkout" holds the runner and a copy of what the scenario runs of the build.
# The arm64 runner (tests/kernel/arm64/run) once more from the checkout
# under /tmp, with the ARM build's qx5 and the PL011's line-state library,
# when the arm64 build and guest are there (build/x-linux-arm64 and
# build/x-kernel-arm64 of this checkout; that guest's pieces are linked).
#   paths_test.sh BUILD [WHERE]   WHERE: a folder for the 0700 case (default: BUILD)
# Exit status 77 when the runner skips (no QEMU, kernel or busybox).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
where=${2:-$build}

# clone DIR: the runner, its guest half and the scenario, with the build's qx5,
# libraries and virtual hardware in DIR/build/default
clone() {
  mkdir -p "$1/tests" "$1/build/default/bin"
  cp -r "$here" "$1/tests/kernel"
  cp "$build/bin/qx5" "$1/build/default/bin/"
  cp -r "$build/lib" "$build/simlib" "$1/build/default/"
}

tmp_clone=$(mktemp -d /tmp/qx5-clone.XXXXXX)
chmod 0755 "$tmp_clone"
home=$(mktemp -d "$where/qx5-home.XXXXXX")
trap 'rm -rf "$tmp_clone" "$home"' EXIT
clone "$tmp_clone/qx5 clone,1"
clone "$home/qx5"
clone "$home/private"
chmod 0700 "$home"
chmod -R go-rwx "$home/private"

status=0
arm=$here/../../build/x-linux-arm64
kroot=$here/../../build/x-kernel-arm64
lines=$build/tests/kernel/arm64/libqx5pl011lines.so
if [ -x "$arm/bin/qx5" ] && [ -d "$kroot" ] && [ -f "$lines" ]; then
  c="$tmp_clone/qx5 clone,1"
  mkdir -p "$c/build/x-linux-arm64/bin" "$c/build/default/tests/kernel/arm64"
  cp "$arm/bin/qx5" "$c/build/x-linux-arm64/bin/"
  cp -r "$arm/lib" "$c/build/x-linux-arm64/"
  cp "$lines" "$c/build/default/tests/kernel/arm64/"
  ln -s "$(cd "$kroot" && pwd -P)" "$c/build/x-kernel-arm64"
  echo "=== the arm64 runner from $c"
  rc=0
  env -u QX5_BUILD -u QX5_ARM_BUILD "$c/tests/kernel/arm64/run" "$c/tests/kernel/selftest/paths_arm64.sh" || rc=$?
  case $rc in
    0) ;;
    77) echo "(the arm64 runner skipped)" ;;
    *) status=1 ;;
  esac
else
  echo "=== no arm64 build, guest or line-state library: the arm64 runner not tried"
fi
for c in "$tmp_clone/qx5 clone,1" "$home/qx5" "$home/private"; do
  echo "=== a checkout at $c ($(stat -c %A "$c"), $(stat -c %A "$(dirname "$c")") above it)"
  rc=0
  env -u QX5_BUILD "$c/tests/kernel/run" "$c/tests/kernel/selftest/paths.sh" || rc=$?
  [ "$rc" -eq 77 ] && exit 77
  [ "$rc" -eq 0 ] || status=1
done
exit $status
