#!/usr/bin/env bash
# Runs a Java main class on a real JVM with -Xcheck:jni against the native
# library in $QX5_LIBDIR (optionally with $QX5_PRELOAD preloaded).
# Fails when the program fails or when the JVM prints any JNI warning.
set -u
main=$1; shift
out=$(mktemp)
trap 'rm -f "$out"' EXIT
env ${QX5_PRELOAD:+LD_PRELOAD="$QX5_PRELOAD"} \
  "$QX5_JAVA" -Xcheck:jni -Djava.library.path="$QX5_LIBDIR" -cp "$QX5_CLASSES" "$main" "$@" >"$out" 2>&1
rc=$?
cat "$out"
if grep -qE 'WARNING|FATAL ERROR in native method|JNI warning|Exception in thread' "$out"; then
  echo "run_jvm: the JVM reported a JNI problem" >&2
  exit 1
fi
exit $rc
