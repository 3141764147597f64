#!/usr/bin/env bash
# Checks that every ELF file given is built for the target and needs no
# library a system of that architecture lacks: its class and machine (and,
# for armhf, the hard-float EABI), and its NEEDED entries, each of which must
# be one of the allowed ones.
#   check_elf_target.sh <aarch64|armhf> <allowed,needed,...> <file>...
set -euo pipefail
target=$1 allowed=$2
shift 2
case "$target" in
  aarch64) class=ELF64 machine=AArch64 flags= ;;
  armhf) class=ELF32 machine=ARM flags='hard-float ABI' ;;
  *) echo "unknown target $target" >&2; exit 2 ;;
esac
status=0
for f in "$@"; do
  [ -f "$f" ] || { echo "no such file: $f" >&2; exit 2; }
  header=$(readelf -h "$f")
  if ! grep -qE "Class: +$class\$" <<<"$header" || ! grep -qE "Machine: +$machine\$" <<<"$header" ||
     { [ -n "$flags" ] && ! grep -q "Flags:.*$flags" <<<"$header"; }; then
    echo "$f is not a $target ELF file:"
    grep -E 'Class|Machine|Flags' <<<"$header"
    status=1
  fi
  for needed in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    case ",$allowed," in
      *",$needed,"*) ;;
      *) echo "$f needs $needed"; status=1 ;;
    esac
  done
done
[ $status -eq 0 ] && echo "$# $target ELF files, needing only $allowed"
exit $status
