#!/usr/bin/env bash
# Checks that an ELF shared object binds its calls to its own exported
# functions inside itself: no dynamic relocation may name a symbol that the
# object defines, or the dynamic linker could bind it to a function of the
# same name in the host or in another library.
#   check_elf_binding.sh <library>
set -euo pipefail
lib=$1
[ -f "$lib" ] || { echo "no such library: $lib" >&2; exit 2; }
status=0

defined=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u)
# readelf -rW: offset, info, type, symbol value, symbol name[@version] [+ addend]
named=$(readelf -rW "$lib" | awk '$1 ~ /^[0-9a-f]+$/ && NF >= 5 {print $5}' | sed 's/@.*//' | sort -u)
own=$(comm -12 <(printf '%s\n' "$defined") <(printf '%s\n' "$named"))
if [ -n "$own" ]; then
  echo "$lib: dynamic relocations against its own exports:"
  printf '  %s\n' $own
  status=1
fi
[ $status -eq 0 ] &&
  echo "$lib: every call to one of its $(grep -c . <<<"$defined") exports is bound inside it"
exit $status
