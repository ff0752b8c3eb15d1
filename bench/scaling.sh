#!/usr/bin/env bash
# How one file's conversion scales with the processors it may use: ketra-cli with no option and
# with all options against the floor of a rewrite in place that survives a kill,
#   cat FILE > JOURNAL; dd if=JOURNAL of=FILE bs=1M conv=notrunc
# on the dense sample and on real text of SIZE_MIB MiB each, pinned with taskset to each set of
# processors of KETRA_CORES ("all": not pinned).
#   bench/scaling.sh [SIZE_MIB] [ROUNDS]      (defaults: 512 MiB, 7 rounds)
# One interleaved run: each round times every row of every sample on every set of processors, each
# on a fresh copy of the sample, and each ratio is taken against the floor of the same round, so
# that a load that comes and goes touches both sides. Shown are the medians and the spread
# (min-max) over the rounds, and the median peak memory. "floor+rm" is the floor with the removal
# of its journal timed too (the conversion removes its journal before it returns). The rows that
# split the conversion's time into its stages: "copy" the journal's copy alone (cat FILE > JOURNAL,
# which copies inside the kernel as the conversion's journal does), "check" and "check-all"
# ketra-cli --check with no option and with all options (the reads and the converter, with no
# journal and no write).
# Then, unless KETRA_PROFILE=0, one conversion with no option per set of processors under
# strace -c -f (the futex calls, and their share of the time in system calls) and, where perf
# records, the share of the samples spent in futex calls, their callees included.
# Environment: KETRA_BENCH_DIR (scratch folder, default /tmp/ketra-bench), BUILD (build folder),
# KETRA_CORES (default "0-1 0-3 0-7 all"; sets beyond this machine's processors are left out),
# KETRA_SAMPLES (default "dense real"), KETRA_BEFORE (another ketra-cli, such as one built from an
# earlier commit: its rows "none-before" and "all-before" are timed in the same rounds), e.g.
#   git archive COMMIT | tar -x -C /tmp/before && cmake -S /tmp/before -B /tmp/before/build -G Ninja \
#     -DCMAKE_BUILD_TYPE=Release && cmake --build /tmp/before/build --target ketra-cli
#   KETRA_BEFORE=/tmp/before/build/app/ketra-cli bench/scaling.sh
# Other work on the machine shows as a wide spread: the load average is printed before and after.
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-512}
runs=${2:-7}
packages=(time)
want_real=1
# shellcheck source=bench/sample.sh
source bench/sample.sh
journal=$dir/journal.txt
before=${KETRA_BEFORE:-}
processors=$(nproc --all)
cores=()
for set in ${KETRA_CORES:-0-1 0-3 0-7 all}; do
  if [ "$set" = all ] || [ "${set##*[-,]}" -lt "$processors" ]; then cores+=("$set"); fi
done
rows=(floor floor+rm copy check check-all none all)
[ -n "$before" ] && rows+=(none-before all-before)
echo "$runs rounds, processors: $processors ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'))"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# timed NAME SAMPLE CORES ROW: runs ROW on a fresh copy of SAMPLE in $work (the copy is not timed),
# pinned to CORES, and appends "seconds peak-KiB" to $dir/scaling/NAME.
timed() {
  local name=$1 sample=$2 set=$3 row=$4 pin=() command=()
  [ "$set" = all ] || pin=(taskset -c "$set")
  local floor='cat "$1" > "$2" && dd if="$2" of="$1" bs=1M conv=notrunc status=none'
  case $row in
    floor) command=(sh -c "$floor" sh "$work" "$journal") ;;
    floor+rm) command=(sh -c "$floor"' && rm "$2"' sh "$work" "$journal") ;;
    copy) command=(sh -c 'cat "$1" > "$2"' sh "$work" "$journal") ;;
    check) command=("$cli" --check "$work") ;;
    check-all) command=("$cli" --check --unweb --untab --unblank "$work") ;;
    none) command=("$cli" "$work") ;;
    all) command=("$cli" --unweb --untab --unblank "$work") ;;
    none-before) command=("$before" "$work") ;;
    all-before) command=("$before" --unweb --untab --unblank "$work") ;;
  esac
  cp "$sample" "$work"; rm -f "$journal"; sync
  local start end
  start=$(date +%s.%N)
  # A check of a file that would change ends with status 1.
  /usr/bin/time -f '%M' -o "$dir/time.out" "${pin[@]}" "${command[@]}" >/dev/null || [ "${row%%-*}" = check ]
  end=$(date +%s.%N)
  echo "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }') $(tail -n 1 "$dir/time.out")" >> "$dir/scaling/$name"
}
stats() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f %.3f-%.3f\n", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
sample_of() { case $1 in dense) echo "$src" ;; real) echo "$real" ;; esac; }

read -r -a samples <<< "${KETRA_SAMPLES:-dense real}"
rm -rf "$dir/scaling"; mkdir -p "$dir/scaling"
for ((i = 1; i <= runs; i++)); do
  for set in "${cores[@]}"; do
    for name in "${samples[@]}"; do
      for row in "${rows[@]}"; do
        timed "$set.$name.$row" "$(sample_of "$name")" "$set" "$row"
      done
    done
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
for set in "${cores[@]}"; do
  for name in "${samples[@]}"; do
    echo "processors $set, $name: $(stat -c %s "$(sample_of "$name")") bytes"
    printf '  %-12s %8s %13s %8s %13s %9s\n' what seconds min-max /floor min-max peak-MiB
    for row in "${rows[@]}"; do
      f=$dir/scaling/$set.$name.$row
      read -r t ts < <(cut -d' ' -f1 "$f" | stats)
      read -r r rs < <(paste -d' ' "$f" "$dir/scaling/$set.$name.floor" | awk '{ print $1 / $3 }' | stats)
      read -r m _ < <(cut -d' ' -f2 "$f" | stats)
      awk -v n="$row" -v t="$t" -v ts="$ts" -v r="$r" -v rs="$rs" -v m="$m" \
        'BEGIN { printf "  %-12s %8.3f %13s %8.2f %13s %9.1f\n", n, t, ts, r, rs, m / 1024 }'
    done
  done
done

[ "${KETRA_PROFILE:-1}" = 1 ] || { rm -f "$work" "$journal"; exit 0; }
# One conversion with no option of the dense sample per set of processors: the futex calls under
# strace, and with perf the share of all samples in futex calls (callees included).
echo "futex calls, one conversion of the dense sample with no option:"
for set in "${cores[@]}"; do
  pin=()
  [ "$set" = all ] || pin=(taskset -c "$set")
  for binary in "$cli" ${before:+"$before"}; do
    label=$([ "$binary" = "$cli" ] && echo this || echo before)
    line="  processors $set, $label:"
    if command -v strace >/dev/null; then
      cp "$src" "$work"; sync
      strace -c -f -o "$dir/strace.out" "${pin[@]}" "$binary" "$work"
      line="$line $(awk '$NF == "futex" { printf "%d futex calls (%s%% of the time in system calls, waits included)", $4, $1; found = 1 }
                         END { if (!found) printf "no futex call" }' "$dir/strace.out")"
    fi
    if command -v perf >/dev/null; then
      cp "$src" "$work"; sync
      if perf record -q -g -o "$dir/perf.data" "${pin[@]}" "$binary" "$work" 2>/dev/null; then
        share=$(perf report -q -i "$dir/perf.data" --children --sort sym -g none 2>/dev/null |
                awk '$NF ~ /^(__se_sys_futex|__x64_sys_futex|do_futex)$/ { print $1; exit }' || true)
        line="$line; perf: ${share:-0%} of the samples in futex calls"
      fi
    fi
    echo "$line"
  done
done
rm -f "$work" "$journal" "$dir/perf.data" "$dir/strace.out"
