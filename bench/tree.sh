#!/usr/bin/env bash
# Times ketra-cli -r on a tree: a copy of the system's headers (/usr/include, about 10,000 files,
# LF line ends; symbolic links stay links and are skipped by both sides).
#   conversion with all three options   against  find TREE -type f -exec unix2dos -q {} +
#   --check -r on a converted tree      against  find TREE -type f -print0 | xargs -0 cat > /dev/null
# and ketra-cli with one job (-j1) beside the default (one per processor), for what the second
# processor brings. Each round makes two fresh copies (not timed), runs every command once, and
# takes the ratios within the round; shown are the medians and the spread (min-max) over the
# rounds, and the peak memory of ketra-cli (/usr/bin/time).
#   bench/tree.sh [RUNS]      (default 5)
# Environment: KETRA_BENCH_DIR (scratch folder, default /tmp/ketra-tree-bench), BUILD (build
# folder, default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
dir=${KETRA_BENCH_DIR:-/tmp/ketra-tree-bench}
build=${BUILD:-build/release}
scripts/deps time dos2unix libc6-dev linux-libc-dev
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target ketra-cli >/dev/null
cli=$PWD/$build/app/ketra-cli
rm -rf "$dir"
mkdir -p "$dir"
src=$dir/source
cp -a /usr/include "$src"
# LF line ends throughout: a header with CR LF gets LF.
find "$src" -type f -exec sed -i 's/\r$//' {} +
files=$(find "$src" -type f | wc -l)
bytes=$(find "$src" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
echo "tree: a copy of /usr/include, $files files, $((bytes >> 20)) MiB; $runs rounds; $(nproc) processors"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# timed NAME COMMAND...: runs COMMAND and appends "seconds peak-KiB" to $dir/NAME.times. A status
# of 1 is ketra-cli --check's "would change" and unix2dos' own; only a higher one stops the script.
timed() {
  local name=$1; shift
  sync
  local start end status=0
  start=$(date +%s.%N)
  /usr/bin/time -f '%M' -o "$dir/time.out" "$@" || status=$?
  end=$(date +%s.%N)
  [ "$status" -le 1 ] || { echo "$name: exit status $status" >&2; exit 1; }
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }') $(tail -1 "$dir/time.out")" >> "$dir/$name.times"
}
stats() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f %.3f-%.3f\n", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
fresh() { rm -rf "$1"; cp -a "$src" "$1"; }

# The tree the checks read: converted with no option, which a second conversion leaves as it is
# (UnWeb is not idempotent: "=3D41" becomes "=41", then "A"; a decoded "=0A" ends a line later).
fresh "$dir/d"
"$cli" -r "$dir/d"
rm -f "$dir"/*.times
for ((i = 1; i <= runs; i++)); do
  fresh "$dir/a"
  timed unix2dos sh -c 'find "$1" -type f -exec unix2dos -q {} +' sh "$dir/a"
  fresh "$dir/b"
  timed ketra "$cli" -r --unweb --untab --unblank "$dir/b"
  fresh "$dir/c"
  timed ketra-j1 "$cli" -r -j1 --unweb --untab --unblank "$dir/c"
  timed cat sh -c 'find "$1" -type f -print0 | xargs -0 cat > /dev/null' sh "$dir/d"
  timed check "$cli" --check -r "$dir/d"
  timed check-j1 "$cli" --check -r -j1 "$dir/d"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
# The converted tree is converted: a check of it finds nothing to change.
"$cli" --check -r -v "$dir/d" 2>&1 >/dev/null | tail -1

# report NAME FLOOR: the median and spread of NAME's seconds, of its ratio to FLOOR within each
# round, and of its peak memory.
report() {
  local t ts r rs m ms
  read -r t ts < <(cut -d' ' -f1 "$dir/$1.times" | stats)
  read -r r rs < <(paste -d' ' "$dir/$1.times" "$dir/$2.times" | awk '{ print $1 / $3 }' | stats)
  read -r m ms < <(cut -d' ' -f2 "$dir/$1.times" | stats)
  printf '  %-9s %8.3f %13s %8.2f %11s %8.1f\n' "$1" "$t" "$ts" "$r" "$rs" "$(awk -v m="$m" 'BEGIN { print m / 1024 }')"
}
printf '  %-9s %8s %13s %8s %11s %8s\n' what seconds min-max ratio min-max peak-MiB
echo "conversion, all options (ratio to unix2dos):"
for n in unix2dos ketra ketra-j1; do report "$n" unix2dos; done
echo "--check -r on the converted tree (ratio to reading every file once):"
for n in cat check check-j1; do report "$n" cat; done
rm -rf "$dir"
