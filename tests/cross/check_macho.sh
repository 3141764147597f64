#!/usr/bin/env bash
# Checks how a macOS library is linked, for each architecture slice:
# exactly the given slices; install name <file name> (no path); macOS 11 as
# the minimum; no library but libSystem; no symbol wanted from the C++
# runtime; two-level namespace, no weak binding, and no bind of one of its
# own exports, so its calls to its own functions stay inside it.
#   check_macho.sh <library> <arch>...
set -euo pipefail
lib=$1; shift
want="$*"
otool=$(command -v llvm-otool-14 || command -v llvm-otool)
lipo=$(command -v llvm-lipo-14 || command -v llvm-lipo)
nm=$(command -v llvm-nm-14 || command -v llvm-nm)
objdump=$(command -v llvm-objdump-14 || command -v llvm-objdump)
status=0
fail() { echo "$lib: $*"; status=1; }

have=$("$lipo" -archs "$lib")
[ "$(tr ' ' '\n' <<<"$have" | sort | xargs)" = "$(tr ' ' '\n' <<<"$want" | sort | xargs)" ] ||
  fail "architectures are '$have', expected '$want'"

id="$(basename "$lib")"
for arch in $have; do
  loads=$("$otool" -arch "$arch" -l "$lib")
  grep -q "name $id (offset" <<<"$(grep -A3 LC_ID_DYLIB <<<"$loads")" ||
    fail "($arch) install name is not $id"
  grep -A6 LC_BUILD_VERSION <<<"$loads" | grep -qE '^ *minos 11\.0$' ||
    fail "($arch) minimum macOS is not 11.0"
  deps=$(grep -A3 LC_LOAD_DYLIB <<<"$loads" | awk '$1 == "name" { print $2 }')
  [ "$deps" = "/usr/lib/libSystem.B.dylib" ] || fail "($arch) links $(xargs <<<"$deps"), not only libSystem"
  cxx=$("$nm" --arch="$arch" -u "$lib" | awk '{print $NF}' | grep -E '^__Z|^___cxa|^__Unwind|^___gxx' || true)
  [ -z "$cxx" ] || fail "($arch) wants C++ runtime symbols: $(xargs <<<"$cxx")"
  "$objdump" --macho --private-header --arch="$arch" "$lib" | grep -qw TWOLEVEL ||
    fail "($arch) is not linked with a two-level namespace"
  weak=$("$objdump" --macho --weak-bind --arch="$arch" "$lib" | awk 'f && NF {print $NF} /^segment/ {f = 1}')
  [ -z "$weak" ] || fail "($arch) binds weak symbols at load time: $(xargs <<<"$weak")"
  exports=$("$objdump" --macho --exports-trie --arch="$arch" "$lib" | awk '/^0x/ {print $2}' | sort -u)
  bound=$("$objdump" --macho --bind --lazy-bind --arch="$arch" "$lib" |
    awk '/^segment/ {f = 1; next} /table:$/ {f = 0} f && NF {print $NF}' | sort -u)
  own=$(comm -12 <(printf '%s\n' "$exports") <(printf '%s\n' "$bound"))
  [ -z "$own" ] || fail "($arch) binds its own exports at load time: $(xargs <<<"$own")"
done
[ $status -eq 0 ] && echo "$lib: slices $have, install name $id, macOS 11, libSystem only, own calls bound inside"
exit $status
