#!/usr/bin/env bash
# Compares the symbols a built library exports with the expected list, in
# both directions: nothing missing, nothing extra.
#   check_exports.sh elf <library> <expected-list>
set -euo pipefail
kind=$1 lib=$2 expected=$3

case "$kind" in
  elf) actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort -u) ;;
  *) echo "unknown library kind: $kind" >&2; exit 2 ;;
esac

diff_out=$(diff <(sort -u "$expected") <(printf '%s\n' "$actual") || true)
if [ -n "$diff_out" ]; then
  echo "export set of $lib differs from $expected ('<' missing, '>' extra):"
  printf '%s\n' "$diff_out"
  exit 1
fi
echo "$lib exports exactly the $(grep -c . "$expected") expected symbols"
