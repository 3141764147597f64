#!/usr/bin/env bash
# Checks the macOS qx5 executable: exactly the given slices, each a
# position-independent executable for macOS 11 that links nothing but
# libSystem (Zig's libc++ is inside it) and names the serial library only
# at run time (dlopen beside it, never a load command).
#   check_macho_tool.sh <executable> <arch>...
set -euo pipefail
exe=$1; shift
want="$*"
otool=$(command -v llvm-otool-14 || command -v llvm-otool)
lipo=$(command -v llvm-lipo-14 || command -v llvm-lipo)
status=0
fail() { echo "$exe: $*"; status=1; }
have=$("$lipo" -archs "$exe")
[ "$(tr ' ' '\n' <<<"$have" | sort | xargs)" = "$(tr ' ' '\n' <<<"$want" | sort | xargs)" ] ||
  fail "architectures are '$have', expected '$want'"
for arch in $have; do
  header=$("$otool" -arch "$arch" -hv "$exe")
  grep -q EXECUTE <<<"$header" || fail "($arch) is not an executable"
  grep -q PIE <<<"$header" || fail "($arch) is not position-independent"
  loads=$("$otool" -arch "$arch" -l "$exe")
  grep -A6 LC_BUILD_VERSION <<<"$loads" | grep -qE '^ *minos 11\.0$' ||
    fail "($arch) minimum macOS is not 11.0"
  deps=$(grep -A3 LC_LOAD_DYLIB <<<"$loads" | awk '$1 == "name" { print $2 }')
  [ "$deps" = "/usr/lib/libSystem.B.dylib" ] || fail "($arch) links $(xargs <<<"$deps"), not only libSystem"
done
[ $status -eq 0 ] && echo "$exe: $have, macOS 11, libSystem only"
exit $status
