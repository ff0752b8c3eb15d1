#!/usr/bin/env bash
# Times ketra-cli against the floor of a rewrite in place that survives a kill: the journal's copy
# and one rewrite through user space,
#   cat FILE > JOURNAL; dd if=JOURNAL of=FILE bs=1M conv=notrunc
# on the dense sample and on real text of about SIZE_MIB MiB each, the same texts as UTF-16 LE
# (dense16, real16), and many small files against unix2dos.
#   bench/compare.sh [SIZE_MIB] [RUNS]      (defaults: 512 MiB, 5 runs)
# Runs are interleaved (floor, no option, all options, on the same fresh copy each), and each
# ratio is taken within one round, so that a load that comes and goes touches both sides; shown
# are the medians and the spread (min-max) over the rounds, and the median peak memory.
# Environment: KETRA_BENCH_DIR (scratch folder, default /tmp/ketra-bench), BUILD (build folder),
# KETRA_ONLY=1 (no small files and no unix2dos: for a large SIZE_MIB such as 4096, peak memory),
# KETRA_SAMPLES (the samples to time, default "dense real dense16 real16"), KETRA_CLI_BEFORE (another
# ketra-cli, such as one built from an earlier commit, timed in the same rounds: rows none0 and all0).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-512}
runs=${2:-5}
packages=(time dos2unix)
want_real=1
# shellcheck source=bench/sample.sh
source bench/sample.sh
journal=$dir/journal.txt
echo "$runs rounds; load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# timed NAME COMMAND...: runs COMMAND on a fresh copy of the sample in $work (the copy is not
# timed) and appends "seconds peak-KiB" to $dir/NAME.times.
timed() {
  local name=$1; shift
  cp "$sample" "$work"; rm -f "$journal"; sync
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$dir/time.out" "$@"
  end=$(date +%s.%N)
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }') $(cat "$dir/time.out")" >> "$dir/$name.times"
}
stats() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f %.3f-%.3f\n", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

# The same texts as UTF-16 LE with its byte-order mark, SIZE_MIB MiB each: the first half of each
# sample, each byte the unit of its value (Latin-1).
src16=$dir/source16.txt
real16=$dir/real16.txt
for pair in "$src:$src16" "$real:$real16"; do
  from=${pair%%:*} to=${pair#*:}
  [ -f "$to" ] && [ "$(( $(stat -c %s "$to") >> 20 ))" -eq "$size_mib" ] ||
    { printf '\377\376'; head -c $(( size_mib << 19 )) "$from" | iconv -f LATIN1 -t UTF-16LE; } > "$to"
done

for sample_name in ${KETRA_SAMPLES:-dense real dense16 real16}; do
  case $sample_name in
    dense) sample=$src ;;
    real) sample=$real ;;
    dense16) sample=$src16 ;;
    real16) sample=$real16 ;;
  esac
  rm -f "$dir"/*.times
  for ((i = 1; i <= runs; i++)); do
    timed floor sh -c 'cat "$1" > "$2" && dd if="$2" of="$1" bs=1M conv=notrunc status=none' sh "$work" "$journal"
    timed none "$cli" "$work"
    timed all "$cli" --unweb --untab --unblank "$work"
    if [ -n "${KETRA_CLI_BEFORE:-}" ]; then
      timed none0 "$KETRA_CLI_BEFORE" "$work"
      timed all0 "$KETRA_CLI_BEFORE" --unweb --untab --unblank "$work"
    fi
  done
  echo "$sample_name: $sample, $(stat -c %s "$sample") bytes"
  printf '  %-6s %8s %13s %8s %13s %9s\n' what seconds min-max "/floor" min-max peak-MiB
  rows="floor none all"
  [ -n "${KETRA_CLI_BEFORE:-}" ] && rows="$rows none0 all0"
  for n in $rows; do
    read -r t ts < <(cut -d' ' -f1 "$dir/$n.times" | stats)
    read -r r rs < <(paste -d' ' "$dir/$n.times" "$dir/floor.times" | awk '{ print $1 / $3 }' | stats)
    read -r m _ < <(cut -d' ' -f2 "$dir/$n.times" | stats)
    awk -v n="$n" -v t="$t" -v ts="$ts" -v r="$r" -v rs="$rs" -v m="$m" \
      'BEGIN { printf "  %-6s %8.3f %13s %8.2f %13s %9.1f\n", n, t, ts, r, rs, m / 1024 }'
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$work" "$journal"
[ "${KETRA_ONLY:-0}" = 1 ] && exit 0

# Many small files: 10,000 files of 4 KiB in one call, ketra-cli (all options, with its journal
# and checks) against unix2dos -q, paired in each round.
small=$dir/small
rm -f "$dir"/*.times
for ((i = 1; i <= runs; i++)); do
  for tool in ketra unix2dos; do
    rm -rf "$small"; mkdir -p "$small"
    head -c $((10000 * 4096)) "$src" | split -b 4096 -a 4 -d - "$small/f"
    mapfile -t files < <(find "$small" -type f | sort)
    sync
    start=$(date +%s.%N)
    if [ "$tool" = ketra ]; then "$cli" --unweb --untab --unblank "${files[@]}"; else unix2dos -q "${files[@]}"; fi
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }' >> "$dir/small-$tool.times"
  done
done
read -r k ks < <(stats < "$dir/small-ketra.times")
read -r u us < <(stats < "$dir/small-unix2dos.times")
read -r r rs < <(paste -d' ' "$dir/small-ketra.times" "$dir/small-unix2dos.times" | awk '{ print $1 / $2 }' | stats)
echo "10,000 files of 4 KiB: ketra-cli (all options) $k s ($ks), unix2dos -q $u s ($us), ratio $r ($rs)"
rm -rf "$small"
