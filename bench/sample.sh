# Sourced by the benchmark scripts after SIZE_MIB (size_mib) and the Debian packages they need
# beyond the build (packages) are set: installs those, builds ketra-cli and the sample generator,
# and makes the samples of size_mib MiB in $dir once: $src, the dense generated text (a TAB, "="
# or line end every few bytes), and with want_real=1 also $real, real text (the system's C and C++
# headers and its documentation, a third of that with CR LF). Sets dir, build, cli, src, real, work.
# Environment: KETRA_BENCH_DIR (scratch folder, default /tmp/ketra-bench), BUILD (build folder).
dir=${KETRA_BENCH_DIR:-/tmp/ketra-bench}
build=${BUILD:-build/release}
scripts/deps "${packages[@]}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target ketra-cli ketra_sample_text >/dev/null
cli=$PWD/$build/app/ketra-cli
mkdir -p "$dir"
src=$dir/source.txt
real=$dir/real.txt
work=$dir/work.txt
[ -f "$src" ] && [ "$(( $(stat -c %s "$src") >> 20 ))" -eq "$size_mib" ] || "$build"/bench/ketra_sample_text "$size_mib" "$src"
if [ "${want_real:-0}" = 1 ]; then
  [ -f "$real" ] && [ "$(( $(stat -c %s "$real") >> 20 ))" -eq "$size_mib" ] ||
    "$build"/bench/ketra_sample_text --real "$size_mib" "$real"
fi
