#!/usr/bin/env bash
# The runner from checkouts where the guest could not reach them by their
# own paths: one under /tmp (the guest mounts a tmpfs there) with a space
# and a comma in its name (LD_PRELOAD and QEMU's options), one inside a
# folder of mode 0700 (a home folder as adduser makes it), and one there
# whose files only their owner may read (made with umask 077). Each
# "checkout" holds the runner and a copy of what the scenario runs of the build.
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
for c in "$tmp_clone/qx5 clone,1" "$home/qx5" "$home/private"; do
  echo "=== a checkout at $c ($(stat -c %A "$c"), $(stat -c %A "$(dirname "$c")") above it)"
  rc=0
  env -u QX5_BUILD "$c/tests/kernel/run" "$c/tests/kernel/selftest/paths.sh" || rc=$?
  [ "$rc" -eq 77 ] && exit 77
  [ "$rc" -eq 0 ] || status=1
done
exit $status
