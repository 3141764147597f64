#!/usr/bin/env bash
# The Debian package and the .tar.gz as cpack makes them from this build:
# their file lists, the computed dependencies, lintian without errors, and
# the unpacked tool run from an empty directory on the virtual remote.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR WITH_TOOL(0|1) VERSION
set -euo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd) tool=$3 version=$4
. "$src/packaging/contents.sh"
. "$src/tests/install/check.sh"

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
if [ "$tool" = 1 ]; then
    check ".deb depends on what the tool links" grep -q 'libserialport0' <<<"$depends"
fi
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
# the unpacked tool finds the unpacked libraries and virtual hardware from its
# own place, on either cable
info_has() { # info_has CABLE LINE...: qx5 --simulate --cable CABLE info prints every LINE
    local cable=$1 line
    shift
    (cd "$tmp/empty" && env -u LD_LIBRARY_PATH -u LD_PRELOAD -u QX5SIM_SERIAL -u QX5SIM_PARALLEL \
        "$tmp/root/usr/bin/qx5" --simulate --cable "$cable" info) >"$tmp/info" 2>&1 || {
        sed 's/^/    /' "$tmp/info" >&2
        return 1
    }
    for line in "$@"; do
        grep -qxF -- "$line" "$tmp/info" || { echo "  missing \"$line\" in:" >&2; sed 's/^/    /' "$tmp/info" >&2; return 1; }
    done
}
if [ "$tool" = 1 ]; then
    mkdir "$tmp/empty"
    check "unpacked qx5 --simulate info, serial cable" info_has serial \
        "interface:   QX5.X Serial 0.23 ($tmp/root/usr/lib/libqx52serial.so)" \
        "signature:   QX6 VIRTUAL REMOTE"
    check "unpacked qx5 --simulate info, parallel cable" info_has parallel \
        "interface:   QX5 Parallel 0.02 ($tmp/root/usr/lib/qx5/libqx5parallel.so)" \
        "signature:   TSR-4A02"
    check "unpacked manual page" sh -c "zcat '$tmp/root/usr/share/man/man1/qx5.1.gz' | grep -q '^\\.SH OPTIONS'"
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
