#!/usr/bin/env bash
# Where the time of one large conversion goes: ketra-cli runs under strace, which follows only the
# few calls that mark the phases (seccomp filter, so the rest runs at full speed), on a fresh copy
# of a generated sample each time.
#   bench/phases.sh [SIZE_MIB] [RUNS]      (defaults: 512 MiB, 5 runs; medians are shown)
# Phases: measuring (reading and converting once, counting; the journal's copy runs beside it),
# journal copy (inside the kernel, part of the measuring phase's time), writing (converting again
# from the journal and writing over the file) and the end (cutting the file, removing the journal).
# Environment: KETRA_BENCH_DIR (scratch folder, default /tmp/ketra-bench), BUILD (build folder).
set -euo pipefail
cd "$(dirname "$0")/.."
size_mib=${1:-512}
runs=${2:-5}
packages=(strace)
# shellcheck source=bench/sample.sh
source bench/sample.sh
echo "input: $src, $(stat -c %s "$src") bytes; $runs runs each, medians (min-max) in seconds"

median() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f (%.3f-%.3f)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

for options in "" "--unweb --untab --unblank"; do
  rm -f "$dir"/phase.*
  for ((i = 1; i <= runs; i++)); do
    cp "$src" "$work"; sync
    # shellcheck disable=SC2086
    strace --seccomp-bpf -f -ttt -T -o "$dir/trace" \
      -e trace=execve,openat,copy_file_range,linkat,ftruncate,exit_group "$cli" $options "$work"
    awk -v dir="$dir" '
      function t(line) { for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+\.[0-9]+$/) return $i }
      /execve\(/ && !start { start = t() }
      /copy_file_range/ && /<[0-9.]+>$/ { match($0, /<[0-9.]+>$/); copy = substr($0, RSTART + 1, RLENGTH - 2) }
      /linkat\(/ { link = t() }
      /ftruncate\(/ { cut = t() }
      /exit_group\(/ { end = t() }
      END {
        print link - start > (dir "/phase.measure"); print copy > (dir "/phase.journal")
        print cut - link > (dir "/phase.write"); print end - cut > (dir "/phase.end"); print end - start > (dir "/phase.total")
      }' "$dir/trace" >/dev/null
    for p in measure journal write end total; do cat "$dir/phase.$p" >> "$dir/phases.$p"; done
  done
  echo "ketra-cli ${options:-(no option)}:"
  for p in measure journal write end total; do
    printf '  %-8s %s\n' "$p" "$(median < "$dir/phases.$p")"
  done
  rm -f "$dir"/phases.*
done
rm -f "$work" "$dir/trace" "$dir"/phase.*
