#!/usr/bin/env bash
# Checks what a Windows DLL imports: only the system DLLs given, and from the
# port driver library nothing but ordinals 1, 2 and 3, none by name.
#   check_pe_imports.sh <dll> <driver dll> <allowed system dll>...
# A driver of "-" means the DLL imports from no driver library at all.
set -euo pipefail
dll=$1 driver=$2; shift 2
allowed=" ${*,,} ${driver,,} "

# "dll NAME" for each import library, "imp NAME HINT/ORDINAL MEMBER" for
# each of its entries (MEMBER is <none> for an import by ordinal)
listing=$(objdump -p "$dll" | awk '
  /^\tDLL Name:/ { name = $3; print "dll " name; next }
  /^[^\t]/ { name = "" }
  name != "" && /^\t[0-9a-f]+\t/ { print "imp " name " " $2 " " $3 }')

status=0
while read -r kind name rest; do
  [ "$kind" = dll ] || continue
  case "$allowed" in
    *" ${name,,} "*) ;;
    *) echo "unexpected import library: $name"; status=1 ;;
  esac
done <<<"$listing"

if [ "$driver" = - ]; then
  [ $status -eq 0 ] && echo "$dll imports only from: $*"
  exit $status
fi
driver_entries=$(awk -v d="${driver,,}" 'tolower($2) == d && $1 == "imp" { print $3 " " $4 }' <<<"$listing" | sort)
expected=$'1 <none>\n2 <none>\n3 <none>'
if [ "$driver_entries" != "$expected" ]; then
  echo "imports from $driver should be ordinals 1, 2, 3 without names; found:"
  printf '%s\n' "$driver_entries"
  status=1
fi
[ $status -eq 0 ] && echo "$dll imports only from: $* $driver (ordinals 1, 2, 3)"
exit $status
