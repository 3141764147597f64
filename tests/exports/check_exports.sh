#!/usr/bin/env bash
# Compares the symbols a built library exports with the expected list, in
# both directions: nothing missing, nothing extra.
#   check_exports.sh elf <library> <expected-list>     Linux shared object
#   check_exports.sh pe <library> <expected-list>      Windows DLL (objdump -p)
#   check_exports.sh macho <library> <expected-list>   Mach-O, thin or universal:
#       the export trie (what dyld binds from) of every architecture slice
#       must match; names are compared without the underscore that Mach-O
#       puts in front of every C name.
# A fourth argument also checks the name the library records for itself
# (ELF SONAME, PE export-table name, Mach-O install name); "-" means it
# must record none.
set -euo pipefail
kind=$1 lib=$2 expected=$3 recorded=${4:-}
[ -f "$lib" ] || { echo "no such library: $lib" >&2; exit 2; }

recorded_names() {  # the library's own name(s), one per line (one per Mach-O slice)
  case "$kind" in
    elf) readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]$/\1/p' ;;
    pe) objdump -p "$lib" | awk '/^Name[ \t]/ {print $NF}' ;;
    macho)
      otool=$(command -v llvm-otool-14 || command -v llvm-otool)
      lipo=$(command -v llvm-lipo-14 || command -v llvm-lipo)
      for arch in $("$lipo" -archs "$lib"); do
        "$otool" -arch "$arch" -l "$lib" | awk '/cmd LC_ID_DYLIB/ {f = 1} f && $1 == "name" {print $2; f = 0}'
      done ;;
  esac
}

if [ -n "$recorded" ]; then
  names=$(recorded_names | sort -u)
  if [ "$recorded" = - ]; then
    [ -z "$names" ] || { echo "$lib records the name '$names', expected none"; exit 1; }
    echo "$lib records no name of its own"
  else
    [ "$names" = "$recorded" ] || { echo "$lib records the name '${names:-<none>}', expected '$recorded'"; exit 1; }
    echo "$lib records the name $recorded"
  fi
fi

compare() {  # compare <label> <actual names>
  local diff_out
  diff_out=$(diff <(sort -u "$expected") <(printf '%s\n' "$2" | sort -u) || true)
  if [ -n "$diff_out" ]; then
    echo "export set of $1 differs from $expected ('<' missing, '>' extra):"
    printf '%s\n' "$diff_out"
    return 1
  fi
  echo "$1 exports exactly the $(grep -c . "$expected") expected symbols"
}

pe_exports() {
  objdump -p "$1" | awk '
    /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
    on && NF == 0 { on = 0 }
    on { print $NF }'
}

case "$kind" in
  elf) compare "$lib" "$(nm -D --defined-only "$lib" | awk '{print $NF}')" ;;
  pe)  compare "$lib" "$(pe_exports "$lib")" ;;
  macho)
    objdump=$(command -v llvm-objdump-14 || command -v llvm-objdump)
    lipo=$(command -v llvm-lipo-14 || command -v llvm-lipo)
    status=0
    for arch in $("$lipo" -archs "$lib"); do
      names=$("$objdump" --macho --exports-trie --arch="$arch" "$lib" | awk '/^0x/ {print $2}' | sed 's/^_//')
      compare "$lib ($arch)" "$names" || status=1
    done
    exit $status ;;
  *) echo "unknown library kind: $kind" >&2; exit 2 ;;
esac
