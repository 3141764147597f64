# What each package holds: one path a line, sorted, files and links only.
# Sourced by scripts/package and the install tests.

# qx5_tree VERSION WITH_TOOL(0|1): an installed prefix (cmake --install, the
# .tar.gz below its top folder, the .deb below usr/). The CMake package's
# per-configuration file is listed as QX5RemoteTargets-CONFIG.cmake.
qx5_tree()
{
    local version=$1 tool=$2
    {
        printf '%s\n' \
            include/qx5/qx5_export.h \
            include/qx5/qx5_remote.h \
            lib/cmake/QX5Remote/QX5RemoteConfig.cmake \
            lib/cmake/QX5Remote/QX5RemoteConfigVersion.cmake \
            lib/cmake/QX5Remote/QX5RemoteTargets-CONFIG.cmake \
            lib/cmake/QX5Remote/QX5RemoteTargets.cmake \
            lib/libqx52serial.so \
            lib/libqx5parallel \
            lib/libqx5parallel.so \
            lib/pkgconfig/qx52serial.pc \
            lib/pkgconfig/qx5parallel.pc \
            share/doc/qx5/LICENSE \
            share/doc/qx5/README.md \
            share/doc/qx5/changelog.gz \
            share/doc/qx5/copyright \
            "share/java/qx5remote-$version.jar" \
            share/java/qx5remote.jar
        if [ "$tool" = 1 ]; then
            printf '%s\n' bin/qx5 lib/qx5/libqx5parallel.so lib/qx5/libqx5vserial.so \
                share/man/man1/qx5.1.gz
        fi
    } | LC_ALL=C sort
}

# qx5_deb_tree VERSION WITH_TOOL: the Debian package below usr/ (its lintian
# overrides besides the installed prefix).
qx5_deb_tree()
{
    { qx5_tree "$@"; echo share/lintian/overrides/qx5; } | LC_ALL=C sort
}

# qx5_zip KIND VERSION: a cross build's archive, KIND win32, win64 or macos
# (simlib/ holds the simulator builds qx5 --simulate loads).
qx5_zip()
{
    local top="qx5-$2-$1"
    {
        case "$1" in
            win32) printf "$top/%s\n" QX5Parallel.dll QX52Serial.dll qx5.exe demo.cmd \
                       simlib/QX5Parallel.dll simlib/QX52Serial.dll ;;
            win64) printf "$top/%s\n" QX52Serial.dll qx5.exe demo.cmd simlib/QX52Serial.dll ;;
            macos) printf "$top/%s\n" libqx52serial.jnilib qx5 simlib/libqx52serial.jnilib ;;
        esac
        printf "$top/%s\n" LICENSE README.md include/qx5/qx5_export.h include/qx5/qx5_remote.h \
            "qx5remote-$2.jar"
    } | LC_ALL=C sort
}

# qx5_normalize: a listing as the functions above give it (sorted, the
# CMake package's per-configuration file under one name).
qx5_normalize()
{
    sed 's/QX5RemoteTargets-[a-z]*\.cmake$/QX5RemoteTargets-CONFIG.cmake/' | LC_ALL=C sort
}

# qx5_compare WHAT EXPECTED_FILE ACTUAL_FILE: diff of the two lists; 1 when they differ.
qx5_compare()
{
    if ! diff -u --label "expected $1" --label "actual $1" "$2" "$3"; then
        echo "FAIL: $1 holds other files than expected" >&2
        return 1
    fi
}
