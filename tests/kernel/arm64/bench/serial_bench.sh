# Not a test: the serial library's transfer and open ratios (bench/serial)
# of an arm64 build with the benchmarks, on the arm64 kernel. Its figures
# are indicative only (a TCG guest). Build it first:
#   cmake -S . -B build/x-arm64-bench -G Ninja --toolchain cmake/toolchains/linux-arm64.cmake \
#     -DCMAKE_BUILD_TYPE=Release -DQX5_BUILD_TESTS=OFF -DQX5_BUILD_BENCH=ON -DQX5_JAVA=OFF
#   ninja -C build/x-arm64-bench serial_bench
#   tests/kernel/arm64/run tests/kernel/arm64/bench/serial_bench.sh
#@ timeout 900
. "$QX5_SRC/tests/kernel/lib.sh"
"$QX5_SRC/build/x-arm64-bench/bin/serial_bench" || fail "serial_bench"
finish
