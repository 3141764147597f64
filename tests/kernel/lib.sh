# Sourced by every scenario inside the guest: paths and small checks.
# Every step that fails says what and adds to $failures; `finish` ends the
# scenario with the count.
set -u
QX5=$QX5_BUILD/bin/qx5
LIBDIR=$QX5_BUILD/lib
CLASSES=$QX5_BUILD/java/classes
JAVA=${JAVA:-java}
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
finish() {
  if [ "$failures" -eq 0 ]; then echo "all passed"; exit 0; fi
  echo "$failures failed"; exit 1
}

# expect STATUS DESCRIPTION COMMAND...: runs COMMAND (bounded by 60 s),
# shows its output, checks its exit status.
expect() {
  local want=$1 what=$2 got
  shift 2
  echo "+ $*"
  timeout -k 5 60 "$@"
  got=$?
  if [ "$got" -eq "$want" ]; then pass "$what"; else fail "$what: status $got, expected $want"; fi
}

# expect_output PATTERN DESCRIPTION COMMAND...: the output must match PATTERN (grep -E).
expect_output() {
  local pattern=$1 what=$2 out
  shift 2
  echo "+ $*"
  out=$(timeout -k 5 60 "$@" 2>&1)
  echo "$out"
  if grep -qE -- "$pattern" <<<"$out"; then pass "$what"; else fail "$what: no /$pattern/"; fi
}

# expect_refusal STATUS PATTERN DESCRIPTION COMMAND...: a refusal: COMMAND
# must end with STATUS and say why with text matching PATTERN (grep -E), so
# that a failure for another reason (a library not found, a port that does
# not exist) does not pass for the one expected.
expect_refusal() {
  local want=$1 pattern=$2 what=$3 out got
  shift 3
  echo "+ $*"
  out=$(timeout -k 5 60 "$@" 2>&1)
  got=$?
  echo "$out"
  if [ "$got" -ne "$want" ]; then
    fail "$what: status $got, expected $want"
  elif ! grep -qE -- "$pattern" <<<"$out"; then
    fail "$what: refused, but not for the reason /$pattern/"
  else
    pass "$what"
  fi
}

# jvm MAIN [ARG...]: a Java main class on the shipped libraries, -Xcheck:jni;
# any JNI warning fails it (as java/run_jvm.sh checks on the host).
jvm() {
  local out rc
  out=$(timeout -k 5 240 "$JAVA" -Xcheck:jni -XX:-UsePerfData -Xshare:auto \
    -Djava.library.path="$LIBDIR" -cp "$CLASSES" "$@" 2>&1)
  rc=$?
  echo "$out"
  if grep -qE 'WARNING|FATAL ERROR in native method|JNI warning|Exception in thread' <<<"$out"; then
    echo "the JVM reported a JNI problem"
    return 1
  fi
  return $rc
}

# qmp JSON: one monitor command, carried out by the runner on the host; prints the answer.
qmp_seq=0
qmp() {
  qmp_seq=$((qmp_seq + 1))
  local base=$QX5_RESULTS/qmp/$$-$qmp_seq
  printf '%s\n' "$1" >"$base.tmp"
  mv "$base.tmp" "$base.req"
  for _ in $(seq 300); do
    [ -e "$base.done" ] && { cat "$base.done"; return 0; }
    sleep 0.1
  done
  echo "qmp: no answer from the host"
  return 1
}

# Commands run by remote_round go through "${AS[@]}" (e.g. AS=(setpriv ...)).
AS=()
round_no=0

# remote_round PORT PATTERN [QX5 OPTION...]: qx5 info (its output must match
# PATTERN), read, write of a changed image, verify, verify of the old image
# (must differ), read back, doctor, and reset for a command remote.
remote_round() {
  local port=$1 pattern=$2 dir
  shift 2
  dir=$(mktemp -d)
  chmod 0777 "$dir"
  local q=("${AS[@]}" "$QX5" -q --port "$port" "$@")
  local info
  info=$(timeout -k 5 60 "${q[@]}" info 2>&1)
  echo "$info"
  if grep -qE -- "$pattern" <<<"$info"; then pass "$port: info"; else fail "$port: info: no /$pattern/"; fi
  expect 0 "$port: read" "${q[@]}" read "$dir/old.bin"
  local size
  size=$(stat -c %s "$dir/old.bin" 2>/dev/null || echo 0)
  if [ "$size" -gt 0 ]; then
    # every 97th byte changed (a new value each round): most erase pages
    # differ, some do not
    round_no=$((round_no + 1))
    local byte
    byte=$(printf '\\x%02x' $(((round_no * 77 + 0x31) & 0xFF)))
    cp "$dir/old.bin" "$dir/new.bin"
    chmod 0666 "$dir/new.bin"
    for ((a = 40; a < size; a += 97)); do printf "$byte" | dd of="$dir/new.bin" bs=1 seek=$a conv=notrunc status=none; done
    if cmp -s "$dir/old.bin" "$dir/new.bin"; then fail "$port: the changed image is no change"; fi
    expect 0 "$port: write" "${q[@]}" write --backup "$dir/backup.bin" "$dir/new.bin"
    if cmp -s "$dir/old.bin" "$dir/backup.bin"; then pass "$port: the backup holds the old memory"; else fail "$port: backup differs from the first read"; fi
    expect 0 "$port: verify of the written image" "${q[@]}" verify "$dir/new.bin"
    expect 4 "$port: verify of the old image finds the changes" "${q[@]}" verify "$dir/old.bin"
    expect 0 "$port: read back" "${q[@]}" read "$dir/again.bin"
    if cmp -s "$dir/new.bin" "$dir/again.bin"; then pass "$port: the memory holds what was written"; else fail "$port: memory differs from the written image"; fi
  fi
  expect_output "A remote answers on $port" "$port: doctor finds the remote" "${q[@]}" doctor
  if grep -q "command protocol" <<<"$info"; then
    expect 0 "$port: reset" "${q[@]}" reset
    expect_output "$pattern" "$port: info after the reset" "${q[@]}" info
  fi
  rm -rf "$dir"
}
