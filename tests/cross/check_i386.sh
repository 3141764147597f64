#!/usr/bin/env bash
# Checks that the JVM is a 32-bit one and that every library given is an
# i386 ELF shared object, so the JVM tests really load 32-bit builds.
#   check_i386.sh <java> <library>...
set -euo pipefail
java=$1; shift
status=0
model=$("$java" -XshowSettings:properties -version 2>&1 | awk -F' = ' '/sun.arch.data.model/ {print $2}')
[ "$model" = 32 ] || { echo "$java is a ${model:-?}-bit JVM, not 32-bit"; status=1; }
for lib in "$@"; do
  header=$(readelf -h "$lib")
  grep -qE 'Class: +ELF32' <<<"$header" && grep -qE 'Machine: +Intel 80386' <<<"$header" &&
    grep -qE 'Type: +DYN' <<<"$header" || { echo "$lib is not an i386 shared object"; status=1; }
done
[ $status -eq 0 ] && echo "32-bit JVM; $# i386 shared objects"
exit $status
