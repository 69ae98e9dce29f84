#!/usr/bin/env bash
# Compares asynctask-copy with `cp -a` on the same generated trees: the 512 MiB sample tree
# (2,000 files from 1 KiB to 64 MiB) and a tree of 100,000 small files (1 to 16 KiB). Each copy
# runs RUNS times alternating the two (page cache warm: the trees were just written), the best
# run counts; then once more each with a cold cache where the page cache can be dropped.
# Also checks the copier's peak resident memory against --inflight + 64 MiB.
# Usage: bench/copy_vs_cp.sh [TOOL] [WORKDIR]    (RUNS=3 by default; extra copier options in
#        COPY_OPTS, for example COPY_OPTS="--threads 16")
set -euo pipefail

tool="${1:-build/release/tools/copy/asynctask-copy}"
base="${2:-${TMPDIR:-/tmp}}"
runs="${RUNS:-3}"
inflight_mib=64
[ -x "$tool" ] || { echo "no $tool: build it first (cmake --build build/release --target asynctask-copy)"; exit 2; }
work="$(mktemp -d "$base/copy-vs-cp.XXXXXX")"
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
drop_caches() {
  sync
  if [ -w /proc/sys/vm/drop_caches ] && echo 3 >/proc/sys/vm/drop_caches 2>/dev/null; then return 0; fi
  return 1
}

# time_cp DST: seconds for cp -a of $src.
time_cp() {
  local t0 t1
  t0=$(now)
  cp -a "$src" "$1"
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}
# time_copy DST: seconds for asynctask-copy of $src (whole process); its report in report.json.
time_copy() {
  local t0 t1
  t0=$(now)
  # shellcheck disable=SC2086
  "$tool" --quiet --json ${COPY_OPTS:-} "$src" "$1" >"$work/report.json"
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

compare() {  # compare NAME BYTES FILES TARGET
  local name="$1" bytes="$2" files="$3" target="$4" best_cp=999999 best_at=999999 t rss_kib rss_max=0
  for ((i = 0; i < runs; i++)); do
    rm -rf "$work/cp" "$work/at"
    sync
    t=$(time_cp "$work/cp")
    best_cp=$(echo "if ($t < $best_cp) $t else $best_cp" | bc -l)
    t=$(time_copy "$work/at")
    best_at=$(echo "if ($t < $best_at) $t else $best_at" | bc -l)
    rss_kib=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["resident_memory_peak_bytes"] // 1024)' "$work/report.json")
    [ "$rss_kib" -gt "$rss_max" ] && rss_max=$rss_kib
  done
  diff -r "$src" "$work/at" >/dev/null || { echo "$name: the copy differs from its source"; exit 1; }
  local mib cp_rate at_rate ratio
  mib=$(echo "$bytes / 1048576" | bc -l)
  cp_rate=$(echo "$mib / $best_cp" | bc -l)
  at_rate=$(echo "$mib / $best_at" | bc -l)
  ratio=$(echo "$best_cp / $best_at" | bc -l)
  printf '%-28s %8d files %8.1f MiB | cp -a %7.3f s %8.1f MiB/s | asynctask-copy %7.3f s %8.1f MiB/s | ratio %5.2fx (target %sx) | peak RSS %.1f MiB\n' \
    "$name (warm, best of $runs)" "$files" "$mib" "$best_cp" "$cp_rate" "$best_at" "$at_rate" "$ratio" "$target" \
    "$(echo "$rss_max / 1024" | bc -l)"
  if [ "$rss_max" -gt $(((inflight_mib + 64) * 1024)) ]; then
    echo "  peak RSS above --inflight + 64 MiB"
  fi
  if drop_caches; then
    rm -rf "$work/cp" "$work/at"
    drop_caches
    t=$(time_cp "$work/cp")
    drop_caches
    local t2
    t2=$(time_copy "$work/at")
    printf '%-28s cp -a %7.3f s | asynctask-copy %7.3f s | ratio %5.2fx\n' "$name (cold)" "$t" "$t2" "$(echo "$t / $t2" | bc -l)"
  else
    echo "$name (cold): skipped, the page cache cannot be dropped here (/proc/sys/vm/drop_caches is not writable)"
  fi
  rm -rf "$work/cp" "$work/at"
}

tree_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }'; }

command -v bc >/dev/null || { echo "bc is needed (apt-get install bc)"; exit 2; }
echo "machine: $(nproc) cores; copier: $tool ${COPY_OPTS:-}"

src="$work/tree"
"$tool" --generate "$src" >/dev/null
compare "512 MiB tree" "$(tree_bytes "$src")" "$(find "$src" -type f | wc -l)" 1.0
rm -rf "$src"

src="$work/small"
"$tool" --generate "$src" --gen-files 100000 --gen-min 1K --gen-max 16K --gen-bytes 0 >/dev/null
compare "100,000 small files" "$(tree_bytes "$src")" "$(find "$src" -type f | wc -l)" 2.0
