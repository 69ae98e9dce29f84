#!/usr/bin/env bash
# End-to-end tests of asynctask-copy on small generated trees. Usage: copy_test.sh PATH-TO-TOOL
set -uo pipefail

tool="$(realpath "$1")"
work="$(mktemp -d "${TMPDIR:-/tmp}/asynctask-copy-test.XXXXXX")"
trap 'chmod -R u+rwx "$work" 2>/dev/null; rm -rf "$work"' EXIT
passed=0
failed=0

check() {  # check NAME CONDITION-EXIT-STATUS
  if [ "$2" -eq 0 ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAILED: $1"
  fi
}

# What `cp -a` keeps: type, mode, size, modification time, link target, contents.
listing() { (cd "$1" && find . -printf '%P %y %m %s %T@ %l\n' | sort); }
same_tree() { diff -r --no-dereference "$1" "$2" >/dev/null && [ "$(listing "$1")" = "$(listing "$2")" ]; }
run() {  # run NAME ARGS...: the tool's status in $status, its output in $work/NAME.out/.err
  local name="$1"
  shift
  "$tool" --quiet "$@" >"$work/$name.out" 2>"$work/$name.err"
  status=$?
}

# A source tree: the generator's random files plus the odd cases by hand.
"$tool" --generate "$work/src" --gen-files 120 --gen-min 1K --gen-max 3M --gen-bytes 12M >/dev/null
check "generate the source tree" $?
mkdir -p "$work/src/empty/nested" "$work/src/odd"
: >"$work/src/odd/empty.bin"
printf 'x' >"$work/src/odd/one-byte"
printf 'secret' >"$work/src/odd/private" && chmod 600 "$work/src/odd/private"
printf '#!/bin/sh\n' >"$work/src/odd/script" && chmod 755 "$work/src/odd/script"
ln -s ../odd/script "$work/src/odd/link"
ln "$work/src/odd/one-byte" "$work/src/empty/hard-link"
chmod 750 "$work/src/odd"
touch -d '2001-02-03 04:05:06.789' "$work/src/odd/one-byte" "$work/src/empty/nested"

# 1. A copy equals its source byte for byte, with modes and times kept.
run plain "$work/src" "$work/plain"
check "plain copy exits 0 (status $status)" $((status != 0))
same_tree "$work/src" "$work/plain"
check "plain copy equals the source, modes and times included" $?
grep -q "failures    0" "$work/plain.out"
check "plain copy reports no failure" $?
[ "$(stat -c %i "$work/plain/odd/one-byte")" = "$(stat -c %i "$work/plain/empty/hard-link")" ]
check "plain copy keeps a hard link" $?

# 2. Into an existing directory, as cp -a: DST/basename(SRC). A single file too.
mkdir "$work/into"
run into "$work/src/odd" "$work/into"
check "copy into an existing directory exits 0" $status
same_tree "$work/src/odd" "$work/into/odd"
check "copy into an existing directory lands in DST/odd" $?
run single "$work/src/odd/private" "$work/single-private"
check "single file copy exits 0" $status
cmp -s "$work/src/odd/private" "$work/single-private" && [ "$(stat -c %a "$work/single-private")" = 600 ]
check "single file copy keeps contents and mode" $?

# 3. Injected read faults are absorbed by the retries and reported.
run faults --fail-rate 0.05 --segment 4K --retry-wait 5 "$work/src" "$work/faults"
check "fail-rate 0.05 exits 0 (status $status)" $status
same_tree "$work/src" "$work/faults"
check "fail-rate 0.05 still copies everything" $?
retries=$(sed -n 's/^  retries *\([0-9]*\)$/\1/p' "$work/faults.out")
[ "${retries:-0}" -gt 0 ]
check "fail-rate 0.05 reports its retries (${retries:-none})" $?

# 4. Files that fail for good: exit 1, each file named with its error, no partial copy left.
big=$(cd "$work/src" && find . -type f -size +1M -printf '%P\n' | sort | head -1)
cases=(
  "unreadable|--inject-unreadable|odd/private|cannot open source: Permission denied"
  "nospace|--inject-no-space|$big|write failed: No space left on device"
  "changed|--inject-change|$big|source changed while copied"
  "retries-exhausted|--fail-rate=1|$big|read failed (injected): Input/output error (after 0 retries)"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name option file message <<<"$c"
  if [ "$option" = "--fail-rate=1" ]; then
    run "$name" --fail-rate 1 --retries 0 "$work/src/$(dirname "$file")" "$work/$name"
    file="$(basename "$file")"
    root="$work/$name"
  else
    run "$name" --segment 64K "$option" "$file" "$work/src" "$work/$name"
    root="$work/$name"
  fi
  check "$name: exit 1 (status $status)" $((status != 1))
  grep -qF "    $file: $message" "$work/$name.out"
  check "$name: names $file with '$message'" $?
  [ ! -e "$root/$file" ]
  check "$name: no partial copy of $file" $?
done
# The other files of a failed run are still copied.
cmp -s "$work/src/odd/script" "$work/unreadable/odd/script"
check "unreadable: the other files are copied" $?

# A destination directory that exists as a file: the tree's root is refused, named, exit 1, and
# the file is left as it was.
printf 'x' >"$work/blocker" && chmod 600 "$work/blocker"
run blocker "$work/src/empty" "$work/blocker"
check "directory onto a file: exit 1 (status $status)" $((status != 1))
grep -qF "    .: refused: cannot overwrite non-directory with directory" "$work/blocker.out"
check "directory onto a file: named with its error" $?
[ "$(cat "$work/blocker")" = x ] && [ "$(stat -c %a "$work/blocker")" = 600 ]
check "directory onto a file: the file is untouched" $?

# A real unreadable file, where permissions stop this user (not root).
if [ "$(id -u)" -ne 0 ]; then
  mkdir "$work/locked-src" && printf 'x' >"$work/locked-src/locked" && chmod 000 "$work/locked-src/locked"
  run locked "$work/locked-src" "$work/locked"
  check "chmod 000: exit 1" $((status != 1))
  grep -qF "locked: cannot open source: Permission denied" "$work/locked.out" && [ ! -e "$work/locked/locked" ]
  check "chmod 000: named, no partial copy" $?
else
  echo "skipped: chmod 000 does not stop root from reading; --inject-unreadable covers that path"
fi

# A directory this user cannot list is named once (not again when its attributes are due), and
# its copy still gets its mode.
if [ "$(id -u)" -ne 0 ]; then
  mkdir -p "$work/locked-dir-src/shut" && chmod 000 "$work/locked-dir-src/shut"
  run locked-dir "$work/locked-dir-src" "$work/locked-dir"
  check "unlistable directory: exit 1" $((status != 1))
  [ "$(grep -c '^    shut: ' "$work/locked-dir.out")" -eq 1 ] &&
    grep -qxF "    shut: cannot open directory: Permission denied" "$work/locked-dir.out" &&
    [ "$(stat -c %a "$work/locked-dir/shut")" = 0 ]
  check "unlistable directory: named once, its copy has its mode" $?
  chmod 700 "$work/locked-dir-src/shut" "$work/locked-dir/shut"
fi

# 5. Bad usage: exit 2 and a usage line.
bad=(
  ""
  "$work/src"
  "--files 0 $work/src $work/b1"
  "--fail-rate 2 $work/src $work/b2"
  "--segment 12 $work/src $work/b3"
  "--retries $work/src $work/b4"
  "--no-such-option $work/src $work/b5"
  "--segment 1M --inflight 512K $work/src $work/b7"
  "$work/src $work/b8 extra"
)
for args in "${bad[@]}"; do
  # shellcheck disable=SC2086
  if [ -z "$args" ]; then run bad --quiet; else run bad $args; fi
  [ "$status" -eq 2 ] && grep -q '^usage: asynctask-copy' "$work/bad.err"
  check "bad arguments '$args': exit 2 with a usage line (status $status)" $?
done
# A copy that cannot start is not bad usage: one line naming the cause, exit 1.
runtime=(
  "$work/missing $work/b6|cannot stat '$work/missing'"
  "$work/src $work/src/inside|into itself"
  "$work/src $work/src|into itself"
  "$work/src/odd/one-byte $work/src/odd/one-byte|are the same file"
)
for c in "${runtime[@]}"; do
  IFS='|' read -r args message <<<"$c"
  # shellcheck disable=SC2086
  run runtime $args
  [ "$status" -eq 1 ] && [ "$(wc -l <"$work/runtime.err")" -eq 1 ] && grep -qF "$message" "$work/runtime.err"
  check "cannot start '$args': exit 1 with one line '$message' (status $status)" $?
done
[ ! -e "$work/src/inside" ] && [ ! -e "$work/b6" ] && [ ! -e "$work/b7" ] && [ ! -e "$work/b8" ]
check "bad arguments create nothing" $?

# 5b. --help: the testing options under their own heading; `--` ends the options.
"$tool" --help >"$work/help.out" 2>&1
grep -q '^Testing options' "$work/help.out" && grep -q -- '--inject-change' "$work/help.out"
check "help lists the testing options under their own heading" $?
mkdir -p "$work/dashes" && printf 'dash' >"$work/dashes/--json"
(cd "$work/dashes" && "$tool" --quiet -- --json copied-dash >"$work/dash.out" 2>&1)
[ "$?" -eq 0 ] && cmp -s "$work/dashes/--json" "$work/dashes/copied-dash"
check "-- ends the options: a source named --json is copied" $?

# 5c. Running again over the same destination, through the SRC/. form: every file is replaced by
# rename (a changed copy is mended, a hard link already made stays), --update skips those with the
# source's size and time, the entries of DST that the source lacks are left alone.
run again-1 "$work/src/." "$work/again"
printf 'stale' >"$work/again/odd/script"
touch -d '2001-01-01' "$work/again/odd/script"
printf 'mine' >"$work/again/not-in-source"
run again-2 "$work/src/./" "$work/again/"
check "second run: exit 0 (status $status)" $status
cmp -s "$work/src/odd/script" "$work/again/odd/script" && [ "$(cat "$work/again/not-in-source")" = mine ]
check "second run: a changed copy is replaced, an extra entry kept" $?
[ "$(stat -c %i "$work/again/odd/one-byte")" = "$(stat -c %i "$work/again/empty/hard-link")" ]
check "second run: the hard link stays one file" $?
files=$(find "$work/src" -type f -links 1 | wc -l)
files=$((files + 1))  # one of the two names of the hard link
printf 'changed' >"$work/again/odd/private"
run again-3 --update "$work/src/." "$work/again"
check "update: exit 0 (status $status)" $status
grep -qF "  skipped     $((files - 1)) up to date" "$work/again-3.out" && grep -qF "  files       1 of $files copied" "$work/again-3.out"
check "update: skips the files whose copies are up to date, copies the changed one" $?
cmp -s "$work/src/odd/private" "$work/again/odd/private"
check "update: the changed copy has the source's contents again" $?
[ -z "$(find "$work" -name '.*.actmp.*' | head -1)" ]
check "no temporary is left anywhere, by any run so far" $?

# 5d. --verify-from-disk (with its --sync) copies the same tree.
run fromdisk --verify-from-disk "$work/src/odd" "$work/fromdisk"
check "verify-from-disk: exit 0 (status $status)" $status
same_tree "$work/src/odd" "$work/fromdisk"
check "verify-from-disk: the copy equals the source" $?

# 5e. Entries that appear at a file's final name while it is copied (in a directory the run made):
# a symbolic link and a directory are refused and left as they are, a plain file is replaced.
mkdir -p "$work/late-src/d" "$work/late-target"
for f in link dir file; do head -c 1M /dev/urandom >"$work/late-src/d/$f"; done
"$tool" --quiet --segment 16K --inject-segment-delay 40 "$work/late-src" "$work/late" >"$work/late.out" 2>&1 &
copier=$!
for ((i = 0; i < 400; i++)); do  # the directory appears before the first segment is read
  [ -d "$work/late/d" ] && break
  sleep 0.05
done
ln -s "$work/late-target" "$work/late/d/link"
mkdir "$work/late/d/dir"
printf 'planted' >"$work/late/d/file"
wait $copier
status=$?
check "late entries: exit 1 (status $status)" $((status != 1))
grep -qF "    d/link: refused: will not write through symbolic link" "$work/late.out" &&
  grep -qF "    d/dir: refused: cannot overwrite directory with non-directory" "$work/late.out"
check "late entries: the link and the directory are refused, named" $?
[ -L "$work/late/d/link" ] && [ -z "$(ls -A "$work/late-target")" ] && [ -z "$(ls -A "$work/late/d/dir")" ]
check "late entries: nothing is written through the link or into the directory" $?
cmp -s "$work/late-src/d/file" "$work/late/d/file"
check "late entries: a plain file in the way is replaced by the copy" $?

# 5f. The destination already holds the source itself: a hard-link copy of the tree (cp -al), where
# every name, hard links included, is the source file; a symbolic link back to the source where the
# copy's root goes, which is an entry in the way, not a path into the source.
mkdir -p "$work/self/s" "$work/self/d" "$work/self/e"
printf 'x' >"$work/self/s/f1" && ln "$work/self/s/f1" "$work/self/s/hl"
cp -al "$work/self/s" "$work/self/d/s"
ln -s ../s "$work/self/e/s"
self_rows=(
  "hardlink-copy|$work/self/d|hl: refused: source and destination are the same file"
  "hardlink-copy-file|$work/self/d|f1: refused: source and destination are the same file"
  "link-to-source|$work/self/e|.: refused: cannot overwrite non-directory with directory"
)
for c in "${self_rows[@]}"; do
  IFS='|' read -r name dst message <<<"$c"
  run "$name" "$work/self/s" "$dst"
  check "$name: exit 1 (status $status)" $((status != 1))
  grep -qxF "    $message" "$work/$name.out" && [ ! -s "$work/$name.err" ]
  check "$name: the report says '$message'" $?
  [ "$(cat "$work/self/s/f1")" = x ] && [ "$(stat -c %h "$work/self/s/f1")" = 4 ] && [ -L "$work/self/e/s" ]
  check "$name: the source and the entry in the way are untouched" $?
done

# 5f2. Hard links in different directories, the directory of the first name refused (a link in
# the way): the other names are still copied, as one file, and nothing goes through the link.
mkdir -p "$work/hl-src/a" "$work/hl-src/b" "$work/hl-src/c" "$work/hl-dst/hl-src" "$work/hl-elsewhere"
printf 'shared' >"$work/hl-src/a/f" && ln "$work/hl-src/a/f" "$work/hl-src/b/g" && ln "$work/hl-src/a/f" "$work/hl-src/c/h"
ln -s "$work/hl-elsewhere" "$work/hl-dst/hl-src/a"
run hl-refused "$work/hl-src" "$work/hl-dst"
check "hard links, first name refused: exit 1 (status $status)" $((status != 1))
grep -qxF "    a: refused: cannot overwrite non-directory with directory" "$work/hl-refused.out" &&
  grep -qF "  failures    1" "$work/hl-refused.out"
check "hard links, first name refused: only the refused directory is named" $?
[ "$(cat "$work/hl-dst/hl-src/b/g")" = shared ] &&
  [ "$(stat -c %i "$work/hl-dst/hl-src/b/g")" = "$(stat -c %i "$work/hl-dst/hl-src/c/h")" ] &&
  [ -z "$(ls -A "$work/hl-elsewhere")" ]
check "hard links, first name refused: the other names are one copy, nothing written through the link" $?

# 5g. A umask that takes the owner's bits (0277) must not lock this user out of the directories it
# makes; their modes are the source's in the end. Root passes permission checks, so only a user shows it.
if [ "$(id -u)" -ne 0 ]; then
  (umask 277 && "$tool" --quiet "$work/src/odd" "$work/umask277" >"$work/umask277.out" 2>&1)
  check "umask 0277: exit 0" $?
  same_tree "$work/src/odd" "$work/umask277"
  check "umask 0277: the copy equals the source" $?
else
  echo "skipped: umask 0277 does not stop root from writing into its directories"
fi

# 5h. Output that cannot be written. A closed or full standard output loses the report: the copy
# is still made, and the run says so and fails. A progress reader that goes away mid-copy (a
# broken pipe) must not end the run between a temporary and its rename.
out_rows=(
  "stdout-closed|>&-"
  "stdout-full|>/dev/full"
)
for c in "${out_rows[@]}"; do
  IFS='|' read -r name redirect <<<"$c"
  eval '"$tool" --quiet --json "$work/src/odd" "$work/$name" 2>"$work/$name.err" '"$redirect"
  status=$?
  check "$name: exit 1 (status $status)" $((status != 1))
  grep -qF "asynctask-copy: cannot write the report" "$work/$name.err" && same_tree "$work/src/odd" "$work/$name"
  check "$name: says so, and the copy is complete" $?
done
mkdir -p "$work/pipe-src"
for f in a b c; do head -c 256K /dev/urandom >"$work/pipe-src/$f"; done
run pipe-1 "$work/pipe-src" "$work/pipe"
touch -d '2001-01-01' "$work/pipe/a" "$work/pipe/b" "$work/pipe/c"  # replaced by a named temporary each
# Progress lines come every 2 s when standard error is not a terminal: the second one meets the
# closed pipe while the copies are in flight.
"$tool" --segment 4K --inject-segment-delay 80 "$work/pipe-src/." "$work/pipe" 2>&1 >/dev/null | head -1 >/dev/null
status=${PIPESTATUS[0]}
check "broken pipe: the run ends by itself, not killed by SIGPIPE (status $status)" $((status == 141))
same_tree "$work/pipe-src" "$work/pipe" && [ -z "$(find "$work/pipe" -name '.*.actmp.*')" ]
check "broken pipe: the copy is complete and no temporary is left" $?

# 5i. A destination parent that is set-group-ID and has a default ACL: the copy carries the
# source's modes and ACLs only, not what it would inherit there (no access granted that the
# source does not grant).
acls() { (cd "$1" && getfacl -R -p . 2>/dev/null | grep -v '^# flags'); }
mkdir -p "$work/acl-parent" "$work/acl-src/sub"
printf 'a' >"$work/acl-src/sub/f"
if setfacl -d -m u:12345:rwx "$work/acl-parent" 2>/dev/null; then
  chmod 2777 "$work/acl-parent"
  run acl "$work/acl-src" "$work/acl-parent/copy"
  check "inherited ACL: exit 0 (status $status)" $status
  same_tree "$work/acl-src" "$work/acl-parent/copy" && [ "$(acls "$work/acl-src")" = "$(acls "$work/acl-parent/copy")" ]
  check "inherited ACL: the copy has the source's modes and ACLs, none from its parent" $?
else
  echo "skipped: this file system (or setfacl) does not take ACLs"
fi

# 5j. A second signal ends the process at once, while other threads are creating temporaries:
# none may be left, whichever moment it comes (a rerun, so that every file has a named one).
"$tool" --generate "$work/sig-src" --gen-files 1500 --gen-min 1K --gen-max 8K --gen-bytes 6M >/dev/null
run sig-1 "$work/sig-src" "$work/sig"
for delay in 0.02 0.05 0.08 0.12 0.16 0.2; do
  "$tool" --quiet "$work/sig-src/." "$work/sig" >/dev/null 2>&1 &
  copier=$!
  sleep "$delay"
  kill -TERM $copier 2>/dev/null
  kill -INT $copier 2>/dev/null
  wait $copier
done
[ -z "$(find "$work/sig" -name '.*.actmp.*' | head -1)" ]
check "second signal: no temporary is left" $?
diff -r "$work/sig-src" "$work/sig" >/dev/null
check "second signal: every file under its final name is its source's copy" $?

# 6. The JSON report parses and carries the figures.
run json --json --inject-unreadable odd/private "$work/src" "$work/json"
check "json: exit 1 for the injected failure" $((status != 1))
python3 - "$work/json.out" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
assert r["files"] + len(r["failures"]) == r["files_total"], r
assert r["failures"] == [{"file": "odd/private", "error": "cannot open source: Permission denied"}], r["failures"]
assert r["bytes"] > 0 and r["retries"] == 0 and set(r["cpu_ms"]) == {"Normal", "Low", "Lowest"}
assert r["resident_memory_peak_bytes"] > 0
assert any("FileJob::run" in f["frame"] for f in r["top_frames"]), r["top_frames"]
PY
check "json: the report parses and holds the figures" $?

# 7. --trace writes a trace-event file that parses; an unwritable one is bad usage.
run trace --trace "$work/trace.json" "$work/src/odd" "$work/traced"
check "trace: exit 0 (status $status)" $status
python3 -c 'import json, sys; t = json.load(open(sys.argv[1])); assert t["traceEvents"]' "$work/trace.json"
check "trace: the file parses and holds events" $?
run badtrace --trace "$work/no-such-dir/trace.json" "$work/src/odd" "$work/badtrace"
[ "$status" -eq 2 ] && grep -q '^usage: asynctask-copy' "$work/badtrace.err" && [ ! -e "$work/badtrace" ]
check "trace: an unwritable file gives exit 2 and copies nothing (status $status)" $?

echo "copy_test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
