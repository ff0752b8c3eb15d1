#!/usr/bin/env bash
# What --sync costs: ketra-cli with and without it, on one generated text file of about SIZE_MIB
# MiB and on 10,000 files of 4 KiB in one call, against the floor of a kill-safe rewrite
# (cat FILE > JOURNAL; dd if=JOURNAL of=FILE bs=1M conv=notrunc) and that floor flushed
# (sync on both). The variants take turns in each round; medians and spread (min-max) in seconds.
#   bench/sync.sh [SIZE_MIB] [RUNS]      (defaults: 512 MiB, 5 runs)
# Environment: KETRA_BENCH_DIR (scratch folder, default /tmp/ketra-bench), BUILD (build folder).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-512}
runs=${2:-5}
packages=(time)
# shellcheck source=bench/sample.sh
source bench/sample.sh
echo "input: $src, $(stat -c %s "$src") bytes; $runs runs each"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
spread() { sort -n | awk '{ v[NR] = $1 } END { printf "%.2f-%.2f", v[1], v[NR] }'; }
# seconds COMMAND...: runs COMMAND, prints its wall time.
seconds() { local t0 t1; t0=$(date +%s.%N); "$@"; t1=$(date +%s.%N); echo "$t1 - $t0" | bc; }

floor() { cat "$1" > "$1.journal"; dd if="$1.journal" of="$1" bs=1M conv=notrunc status=none; rm "$1.journal"; }
floor_sync() {
  cat "$1" > "$1.journal"; sync "$1.journal"; dd if="$1.journal" of="$1" bs=1M conv=notrunc,fsync status=none
  rm "$1.journal"
}

rm -f "$dir"/sync-*.times
for ((round = 0; round < runs; round++)); do
  for name in floor floor-sync ketra ketra-sync; do
    cp "$src" "$work"; sync
    case $name in
      floor) seconds floor "$work" ;;
      floor-sync) seconds floor_sync "$work" ;;
      ketra) seconds "$cli" "$work" ;;
      ketra-sync) seconds "$cli" --sync "$work" ;;
    esac >> "$dir/sync-$name.times"
  done
done
echo "one file of $size_mib MiB:"
for name in floor floor-sync ketra ketra-sync; do
  printf '  %-11s median %6.2f s  spread %s\n' "$name" "$(median < "$dir/sync-$name.times")" \
    "$(spread < "$dir/sync-$name.times")"
done

small=$dir/small
rm -f "$dir"/sync-small-*.times
for ((round = 0; round < runs; round++)); do
  for name in ketra ketra-sync; do
    rm -rf "$small"; mkdir -p "$small"
    head -c $((10000 * 4096)) "$src" | split -b 4096 -a 4 -d - "$small/f"; sync
    mapfile -t files < <(find "$small" -type f | sort)
    if [ "$name" = ketra ]; then
      seconds "$cli" -- "${files[@]}"
    else
      seconds "$cli" --sync -- "${files[@]}"
    fi >> "$dir/sync-small-$name.times"
  done
done
echo "10,000 files of 4 KiB:"
for name in ketra ketra-sync; do
  printf '  %-11s median %6.2f s  spread %s\n' "$name" "$(median < "$dir/sync-small-$name.times")" \
    "$(spread < "$dir/sync-small-$name.times")"
done
rm -rf "$small" "$work"
