#!/usr/bin/env bash
# Times ketra-cli against a plain copy and against the tools people use today, on one
# generated text file of about SIZE_MIB MiB, and on many small files.
#   bench/compare.sh [SIZE_MIB] [RUNS]      (defaults: 512 MiB, 3 runs; medians are shown)
# Environment: KETRA_BENCH_DIR (scratch folder, default /tmp/ketra-bench), BUILD (build folder),
# KETRA_ONLY=1 (only the copies and ketra-cli, for a large SIZE_MIB such as 4096: peak memory).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-512}
runs=${2:-3}
packages=(time dos2unix)
# shellcheck source=bench/sample.sh
source bench/sample.sh
echo "input: $src, $(stat -c %s "$src") bytes; $runs runs each, medians"

# run NAME OUTPUT COMMAND...: times COMMAND on a fresh copy of the source (the copy itself is
# not timed); appends "seconds peak-KiB output-KiB" to $dir/NAME.times.
run() {
  local name=$1 output=$2; shift 2
  cp "$src" "$work"; rm -f "$dir/out.txt"; sync
  /usr/bin/time -f '%e %M' -o "$dir/time.out" "$@"
  echo "$(cat "$dir/time.out") $(( $(stat -c %s "$output") / 1024 ))" >> "$dir/$name.times"
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
spread() { sort -n | awk '{ v[NR] = $1 } END { printf "%.2f-%.2f", v[1], v[NR] }'; }

# Two floors: `cat FILE > COPY` (coreutils 9 copies inside the kernel with copy_file_range when
# it can), and dd with 1 MiB blocks, a copy that reads and writes through user space as Ketra must.
names=(copy dd-copy ketra-none ketra-all)
rm -f "$dir"/*.times
have_unix2dos=0
[ "${KETRA_ONLY:-0}" = 1 ] || { command -v unix2dos >/dev/null && command -v expand >/dev/null && have_unix2dos=1; }
[ "$have_unix2dos" -eq 1 ] && names+=(unix2dos pipeline)
for ((i = 1; i <= runs; i++)); do
  run copy "$dir/out.txt" sh -c 'cat "$1" > "$2"' sh "$work" "$dir/out.txt"
  run dd-copy "$dir/out.txt" dd if="$work" of="$dir/out.txt" bs=1M status=none
  run ketra-none "$work" "$cli" "$work"
  run ketra-all "$work" "$cli" --unweb --untab --unblank "$work"
  if [ "$have_unix2dos" -eq 1 ]; then
    run unix2dos "$work" unix2dos -q "$work"
    run pipeline "$dir/out.txt" sh -c 'expand -t 8 < "$1" | sed "s/[ \t]*$//" | unix2dos > "$2"' sh "$work" "$dir/out.txt"
  fi
done

copy=$(cut -d' ' -f1 "$dir/copy.times" | median)
dd_copy=$(cut -d' ' -f1 "$dir/dd-copy.times" | median)
printf '%-12s %9s %11s %8s %8s %10s\n' what seconds min-max "/cat" "/dd" peak-MiB
for n in "${names[@]}"; do
  t=$(cut -d' ' -f1 "$dir/$n.times" | median)
  s=$(cut -d' ' -f1 "$dir/$n.times" | spread)
  m=$(cut -d' ' -f2 "$dir/$n.times" | median)
  awk -v n="$n" -v t="$t" -v s="$s" -v c="$copy" -v d="$dd_copy" -v m="$m" \
    'BEGIN { printf "%-12s %9.2f %11s %8.2f %8.2f %10.0f\n", n, t, s, (c > 0 ? t / c : 0), (d > 0 ? t / d : 0), m / 1024 }'
done

[ "${KETRA_ONLY:-0}" = 1 ] && { rm -f "$work" "$dir/out.txt"; exit 0; }
# Many small files: 10,000 files of 4 KiB in one call.
small=$dir/small
rm -rf "$small"; mkdir -p "$small"
head -c $((10000 * 4096)) "$src" | split -b 4096 -a 4 -d - "$small/f"
mapfile -t files < <(find "$small" -type f | sort)
start=$(date +%s.%N); "$cli" --unweb --untab --unblank "${files[@]}"; end=$(date +%s.%N)
echo "10,000 files of 4 KiB, ketra-cli (all options): $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }') s"
if [ "$have_unix2dos" -eq 1 ]; then
  rm -rf "$small"; mkdir -p "$small"
  head -c $((10000 * 4096)) "$src" | split -b 4096 -a 4 -d - "$small/f"
  start=$(date +%s.%N); unix2dos -q "${files[@]}"; end=$(date +%s.%N)
  echo "10,000 files of 4 KiB, unix2dos -q:              $(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }') s"
fi
rm -rf "$small" "$work" "$dir/out.txt"
