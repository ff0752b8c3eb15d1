#!/usr/bin/env bash
# Times ketra-cli over whole trees against reading them, paired round by round:
#   --check -r                  against  rg -c $'\r' (both with their default threads)
#                               and      the read floor: every file read once on one thread
#   -r on a tree it leaves as it is (converted before)          against  the read floor
#   -r on a fresh copy where every file changes (LF line ends)  against  the read floor
# and each ketra-cli row again with one job (-j1), for what the other processors bring.
# Trees (each made once, not timed):
#   git      a clone of git's own repository (GIT_SOURCE: a path or URL to clone; skipped when
#            unset and no clone can be made)
#   include  a copy of /usr/include (symbolic links stay links, skipped by both sides)
#   small    100,000 generated files of 20 bytes, 100 folders of 10 folders of 100 files
# Each round runs every command once per tree, in turn (a fresh copy for the changing
# conversion is made before it, not timed); shown are the median and the spread (min-max) of
# the seconds and of the ratio within the round. With CPUS="all 0-1" (the default) the whole
# table is made on every processor and again pinned to processors 0 and 1 (taskset).
#   bench/tree.sh [RUNS]      (default 7)
# Environment: KETRA_BENCH_DIR (scratch folder, default /tmp/ketra-tree-bench), BUILD (build
# folder, default build/release), BEFORE (another ketra-cli, e.g. built from an older commit:
# its rows are added as "before"), TREES (default "git include small"), CPUS, GIT_SOURCE,
# JOBS (more job counts for --check, e.g. "2 4 8": a row each, against the default jobs).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-7}
dir=${KETRA_BENCH_DIR:-/tmp/ketra-tree-bench}
build=${BUILD:-build/release}
trees=${TREES:-git include small}
cpus=${CPUS:-all 0-1}
before=${BEFORE:-}
jobs=${JOBS:-}
git_source=${GIT_SOURCE:-https://github.com/git/git.git}
scripts/deps time ripgrep libc6-dev linux-libc-dev git >/dev/null
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target ketra-cli >/dev/null
cli=$PWD/$build/app/ketra-cli
rm -rf "$dir"
mkdir -p "$dir"

# The trees: NAME/lf with LF line ends, NAME/crlf converted once (a check and a second
# conversion find nothing to change there).
make_tree() {
  local name=$1 lf=$dir/$1/lf
  mkdir -p "$dir/$name"
  case $name in
  git)
    git clone -q "$git_source" "$lf" 2>/dev/null || return 1
    ;;
  include)
    cp -a /usr/include "$lf"
    find "$lf" -type f -exec sed -i 's/\r$//' {} +
    ;;
  small)
    python3 - "$lf" <<'EOF'
import os, sys
top = sys.argv[1]
n = 0
for a in range(100):
    for b in range(10):
        folder = os.path.join(top, 'd%02d' % a, 'e%d' % b)
        os.makedirs(folder)
        for c in range(100):
            with open(os.path.join(folder, 'f%03d.txt' % c), 'w') as f:
                f.write('line %d\nsecond line\n' % n)
            n += 1
EOF
    ;;
  esac
  cp -a "$lf" "$dir/$name/crlf"
  "$cli" -r "$dir/$name/crlf" || true
}
made=
for t in $trees; do
  if make_tree "$t"; then made="$made $t"; else echo "tree $t: not made (GIT_SOURCE=$git_source)"; fi
done
for t in $made; do
  echo "tree $t: $(find "$dir/$t/lf" -name .git -prune -o -type f -print | wc -l) files," \
    "$(($(find "$dir/$t/lf" -name .git -prune -o -type f -printf '%s\n' | awk '{ s += $1 } END { print s }') >> 20)) MiB"
done
echo "$runs rounds; $(nproc) processors; ketra-cli $(git rev-parse --short HEAD)${before:+; before: $before}"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# timed FILE COMMAND...: runs COMMAND and appends its seconds to FILE. A status of 1 is
# ketra-cli --check's "would change" and rg's "no match"; only a higher one stops the script.
timed() {
  local file=$1; shift
  local start end status=0
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || status=$?
  end=$(date +%s.%N)
  [ "$status" -le 1 ] || { echo "$file: exit status $status: $*" >&2; exit 1; }
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }' >> "$file"
}
# The read floor: every file the walk takes (all but git's store) read once, on one thread.
floor() { find "$1" -name .git -prune -o -type f -print0 | xargs -0 cat > /dev/null; }
stats() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f %.3f-%.3f\n", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

rm -rf "$dir/times"
mkdir -p "$dir/times"
programs="after"
[ -n "$before" ] && programs="before after"
for ((i = 1; i <= runs; i++)); do
  for c in $cpus; do
    pin=()
    [ "$c" = all ] || pin=(taskset -c "$c")
    for t in $made; do
      out=$dir/times/$c.$t
      timed "$out.rg" "${pin[@]}" rg -c $'\r' "$dir/$t/crlf"
      timed "$out.floor" "${pin[@]}" sh -c "$(declare -f floor); floor \"\$1\"" sh "$dir/$t/crlf"
      for p in $programs; do
        k=$cli
        [ "$p" = before ] && k=$before
        timed "$out.$p.check" "${pin[@]}" "$k" --check -r "$dir/$t/crlf"
        timed "$out.$p.check-j1" "${pin[@]}" "$k" --check -r -j1 "$dir/$t/crlf"
        for j in $jobs; do
          timed "$out.$p.check-j$j" "${pin[@]}" "$k" --check -r -j"$j" "$dir/$t/crlf"
        done
        timed "$out.$p.same" "${pin[@]}" "$k" -r "$dir/$t/crlf"
        timed "$out.$p.same-j1" "${pin[@]}" "$k" -r -j1 "$dir/$t/crlf"
        for j in "" -j1; do
          rm -rf "$dir/$t/copy"
          cp -a "$dir/$t/lf" "$dir/$t/copy"
          sync
          timed "$out.$p.change$j" "${pin[@]}" "$k" -r $j "$dir/$t/copy"
        done
      done
    done
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"

# row LABEL FILE REFERENCE: the median and spread of FILE's seconds and of its ratio to
# REFERENCE within each round.
row() {
  local t ts r rs
  read -r t ts < <(stats < "$2")
  read -r r rs < <(paste -d' ' "$2" "$3" | awk '{ print $1 / $2 }' | stats)
  printf '  %-28s %8.3f %13s %8.2f %11s\n' "$1" "$t" "$ts" "$r" "$rs"
}
for c in $cpus; do
  for t in $made; do
    out=$dir/times/$c.$t
    echo
    echo "tree $t, processors: $c"
    printf '  %-28s %8s %13s %8s %11s\n' what seconds min-max ratio min-max
    row "rg -c \\r (to floor)" "$out.rg" "$out.floor"
    row "read floor" "$out.floor" "$out.floor"
    for p in $programs; do
      row "$p --check (to rg)" "$out.$p.check" "$out.rg"
      row "$p --check (to floor)" "$out.$p.check" "$out.floor"
      row "$p --check -j1 (floor)" "$out.$p.check-j1" "$out.floor"
      row "$p default/-j1 check" "$out.$p.check" "$out.$p.check-j1"
      for j in $jobs; do
        row "$p -j$j check (default)" "$out.$p.check-j$j" "$out.$p.check"
      done
      row "$p -r unchanged (floor)" "$out.$p.same" "$out.floor"
      row "$p -r -j1 unchanged" "$out.$p.same-j1" "$out.floor"
      row "$p -r all change (floor)" "$out.$p.change" "$out.floor"
      row "$p -r -j1 all change" "$out.$p.change-j1" "$out.floor"
      row "$p default/-j1 change" "$out.$p.change" "$out.$p.change-j1"
    done
  done
done
rm -rf "$dir"
