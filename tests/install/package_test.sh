#!/usr/bin/env bash
# The Debian package and the .tar.gz as cpack makes them from this build:
# their file lists, the computed dependencies, lintian without errors, and
# the unpacked tool run from an empty directory on the virtual remote.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR WITH_TOOL(0|1) VERSION
set -euo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd) tool=$3 version=$4
. "$src/packaging/contents.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail=0
check() { # check WHAT COMMAND...: runs COMMAND, reports a failure and goes on
    local what=$1
    shift
    if "$@"; then echo "ok: $what"; else echo "FAIL: $what" >&2; fail=1; fi
}

cpack --config "$build/CPackConfig.cmake" -B "$tmp/out" -G "DEB;TGZ" >"$tmp/cpack.log" 2>&1 || {
    cat "$tmp/cpack.log"
    exit 1
}
arch=$(dpkg --print-architecture)
deb=$tmp/out/qx5_${version}_$arch.deb
tgz=$tmp/out/qx5-$version-Linux-$(uname -m).tar.gz
ls "$deb" "$tgz" >/dev/null

qx5_tree "$version" "$tool" >"$tmp/expected"
qx5_deb_tree "$version" "$tool" >"$tmp/expected.deb"

# --- .deb -------------------------------------------------------------------
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./usr/||' | qx5_normalize >"$tmp/deb.list"
check ".deb file list" qx5_compare "the .deb" "$tmp/expected.deb" "$tmp/deb.list"

depends=$(dpkg-deb -f "$deb" Depends)
check ".deb dependencies computed from the binaries ($depends)" grep -q 'libc6 (>= ' <<<"$depends"
check ".deb description names the groups" sh -c "dpkg-deb -f '$deb' Description | grep -q dialout &&
    dpkg-deb -f '$deb' Description | grep -qw lp"

# lintian fails on errors only; its warnings are shown
lintian_ok() {
    lintian --fail-on error "$deb" >"$tmp/lintian.log" 2>&1
    local rc=$?
    grep -v 'running with root privileges' "$tmp/lintian.log" | sed 's/^/  lintian: /'
    return $rc
}
check "lintian: no errors" lintian_ok

mkdir "$tmp/root"
dpkg-deb -x "$deb" "$tmp/root"
if [ "$tool" = 1 ]; then
    env -u LD_LIBRARY_PATH -u LD_PRELOAD "$tmp/root/usr/bin/qx5" --simulate info >"$tmp/info" 2>&1 ||
        { cat "$tmp/info"; check "unpacked qx5 --simulate info" false; }
    sed 's/^/  qx5: /' "$tmp/info"
    check "unpacked qx5 --simulate info names the virtual remote" grep -qi 'signature\|remote' "$tmp/info"
else
    echo "skipped: the unpacked tool (this build has no qx5)"
fi

# --- .tar.gz ------------------------------------------------------------------
top="qx5-$version-Linux-$(uname -m)"
tar -tzf "$tgz" | grep -v '/$' | qx5_normalize >"$tmp/tgz.list"
sed "s|^|$top/|" "$tmp/expected" >"$tmp/expected.tgz"
check ".tar.gz file list" qx5_compare "the .tar.gz" "$tmp/expected.tgz" "$tmp/tgz.list"

[ $fail -eq 0 ] && echo "package: all checks passed"
exit $fail
