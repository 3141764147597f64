# Sourced by the install and package tests: a scratch directory removed at
# exit ($tmp), and check, which reports each step and records a failure in
# $fail without stopping the test.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
check() { # check WHAT COMMAND...: runs COMMAND, reports a failure and goes on
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what" >&2; fail=1; fi
}
