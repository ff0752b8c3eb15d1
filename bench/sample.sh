# Sourced by the benchmark scripts after SIZE_MIB (size_mib) and the Debian packages they need
# beyond the build (packages) are set: installs those, builds ketra-cli and the sample generator,
# and makes the sample text $src of size_mib MiB in $dir once. Sets dir, build, cli, src, work.
# Environment: KETRA_BENCH_DIR (scratch folder, default /tmp/ketra-bench), BUILD (build folder).
dir=${KETRA_BENCH_DIR:-/tmp/ketra-bench}
build=${BUILD:-build/release}
scripts/deps "${packages[@]}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target ketra-cli ketra_sample_text >/dev/null
cli=$PWD/$build/app/ketra-cli
mkdir -p "$dir"
src=$dir/source.txt
work=$dir/work.txt
[ -f "$src" ] && [ "$(( $(stat -c %s "$src") >> 20 ))" -eq "$size_mib" ] || "$build"/bench/ketra_sample_text "$size_mib" "$src"
