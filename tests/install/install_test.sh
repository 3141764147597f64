#!/usr/bin/env bash
# cmake --install into a temporary prefix, moved elsewhere before use (the
# package files must find their prefix from their own place); then a library
# user's program built against it through pkg-config and through
# find_package(QX5Remote), checked for what it asks the loader for, and run:
# the parallel library for its name alone (no port), the simulator build of
# it under the same recorded name, and the serial library on the virtual
# serial line (every real serial device hidden).
# A Java host runs on the installed jar and libraries as well.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR WITH_TOOL(0|1) VERSION JAVA
set -euo pipefail
build=$(cd "$1" && pwd) src=$(cd "$2" && pwd) tool=$3 version=$4 java=$5
. "$src/packaging/contents.sh"
. "$src/tests/install/check.sh"

cmake --install "$build" --prefix "$tmp/staged" >"$tmp/install.log" || {
    cat "$tmp/install.log"
    exit 1
}
mv "$tmp/staged" "$tmp/prefix"
prefix=$tmp/prefix

qx5_tree "$version" "$tool" >"$tmp/expected"
(cd "$prefix" && find . \( -type f -o -type l \) -printf '%P\n') | qx5_normalize >"$tmp/actual"
check "installed tree" qx5_compare "the prefix" "$tmp/expected" "$tmp/actual"
check "the recorded-name link resolves" test -e "$prefix/lib/libqx5parallel"

# --- build the program both ways --------------------------------------------
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig
for lib in qx5parallel qx52serial; do
    # shellcheck disable=SC2046
    cc -Wall -Werror -o "$tmp/pc_$lib" "$src/tests/install/consumer.c" \
        $(pkg-config --cflags --libs "$lib") "-Wl,-rpath,$(pkg-config --variable=libdir "$lib")"
done
cmake -S "$src/tests/install/consumer" -B "$tmp/cm" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_PREFIX_PATH=$prefix" >"$tmp/cm.log" 2>&1 || {
    cat "$tmp/cm.log"
    exit 1
}
cmake --build "$tmp/cm" >"$tmp/cm-build.log" 2>&1 || {
    cat "$tmp/cm-build.log"
    exit 1
}
for lib in qx5parallel qx52serial; do
    cp "$tmp/cm/consumer_$lib" "$tmp/cm_$lib"
done

# Every library the program asks for by a name of ours is a file in the
# prefix's lib/ (no path recorded, no name the package lacks).
needed_ok() {
    local exe=$1 name ok=0
    while read -r name; do
        case "$name" in
            */*) echo "  $exe records a path: $name" >&2; ok=1 ;;
            libqx5*) [ -e "$prefix/lib/$name" ] || { echo "  $exe needs $name, not in lib/" >&2; ok=1; } ;;
        esac
    done < <(readelf -d "$exe" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
    return $ok
}

# key=value lines of the program's output must include the expected ones
has() { # has OUTPUT_FILE LINE...
    local out=$1 line
    shift
    for line in "$@"; do
        grep -qxF -- "$line" "$out" || { echo "  missing \"$line\" in:" >&2; sed 's/^/    /' "$out" >&2; return 1; }
    done
}

# a virtual parallel port: the simulator build under the names the program may ask for
mkdir "$tmp/simlib"
for name in libqx5parallel libqx5parallel.so; do
    ln -s "$build/simlib/libqx5parallel.so" "$tmp/simlib/$name"
done

for how in pc cm; do
    p=$tmp/${how}_qx5parallel s=$tmp/${how}_qx52serial
    check "$how: recorded names" needed_ok "$p"
    check "$how: recorded names" needed_ok "$s"

    # the shipped parallel library, loaded from the prefix without help
    env -u LD_LIBRARY_PATH "$p" info >"$tmp/out" 2>&1 || true
    check "$how: parallel library found at run time" has "$tmp/out" "name=QX5 Parallel" "version=0.02"

    env LD_LIBRARY_PATH="$tmp/simlib" QX5SIM_PARALLEL="port=278,image=demo" \
        "$p" 278 "$tmp/simlib/libqx5parallel" >"$tmp/out" 2>&1 || true
    check "$how: parallel remote read" has "$tmp/out" "port=278" "signature=TSR-4A02" "read=16" "close=1"

    env LD_PRELOAD="$build/simlib/libqx5vserial.so" QX5SIM_SERIAL="/dev/ttyUSB0=packet" \
        "$s" /dev/ttyUSB0 libqx5vserial.so 8 >"$tmp/out" 2>&1 || true
    # memory of the virtual packet remote: byte k is (k * 37 + 11) & 0xFF
    check "$how: serial remote read" has "$tmp/out" "name=QX5.X Serial" "version=0.23" \
        "port=/dev/ttyUSB0" "address=0" "read=8" "bytes=0b30557a9fc4e90e" "close=1"
done

# --- the Java host on the jar, by java.library.path ---------------------------
env LD_PRELOAD="$build/simlib/libqx5vserial.so" QX5SIM_SERIAL="/dev/ttyUSB0=packet" \
    "$java" -Xcheck:jni "-Djava.library.path=$prefix/lib" -cp "$prefix/share/java/qx5remote.jar" \
    "$src/tests/install/Host.java" /dev/ttyUSB0 >"$tmp/out" 2>&1 || true
no_jni_warning() { ! grep -qE 'WARNING|FATAL|Exception' "$tmp/out"; }
check "java: host classes from the jar, libraries from lib/" has "$tmp/out" \
    "parallel=QX5 Parallel 0.02" "serial=QX5.X Serial 0.23" "port=/dev/ttyUSB0" "read=4 0b30557a" "close=1"
check "java: no JNI warning" no_jni_warning

[ $fail -eq 0 ] && echo "install: all checks passed"
exit $fail
