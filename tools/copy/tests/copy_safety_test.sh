#!/usr/bin/env bash
# Safety tests of asynctask-copy: destinations people really have (hard-link copies, symlinks, entries in
# the way), the source forms of `cp -a`, what `cp -a` keeps (holes, xattrs, special files), a source that
# changes under the tool, signals mid-copy, few descriptors, and reports of odd names.
# Usage: copy_safety_test.sh PATH-TO-TOOL
#
# Every row checks what it may not harm as well as what it should do: the source tree (contents, modes,
# times, links, inodes) and everything beside the destination must be the same after the run as before.
set -uo pipefail
export LC_ALL=C  # names are bytes: grep and sort must not skip what is not valid in a locale

tool="$(realpath "$1")"  # rows run it from inside their trees
work="$(mktemp -d "${TMPDIR:-/tmp}/asynctask-copy-safety.XXXXXX")"
remove() { chmod -R u+rwx "$1" 2>/dev/null; rm -rf "$1"; }  # copies hold read-only directories
trap 'remove "$work"' EXIT
cd "$work" || exit 1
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
skip() { echo "skipped: $1"; }

# A run that outlives its bound is a hang: timeout exits 124 (137 if the tool ignored the SIGTERM).
hung() { [ "$1" -eq 124 ] || [ "$1" -eq 137 ]; }
run() {  # run NAME ARGS...: in the current directory; status in $status, output in $work/NAME.out/.err
  local name="$1"
  shift
  timeout -k 10 120 "$tool" --quiet "$@" >"$work/$name.out" 2>"$work/$name.err"
  status=$?
  if hung "$status"; then check "$name: hang" 1; fi
}
# A tool started in the background with the default action for every signal (a non-interactive shell
# starts background jobs with SIGINT and SIGQUIT ignored, python ignores SIGPIPE); $! is the tool's pid.
spawn() {  # spawn NAME ARGS...
  local name="$1"
  shift
  python3 -c 'import os, signal, sys
for s in ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT", "SIGPIPE", "SIGXFSZ"):
    signal.signal(getattr(signal, s), signal.SIG_DFL)
os.execv(sys.argv[1], sys.argv[1:])' "$tool" "$@" >"$work/$name.out" 2>"$work/$name.err" &
}
alive() { [ -e "/proc/$1" ] && ! grep -q '^State:.Z' "/proc/$1/status" 2>/dev/null; }
reap() {  # reap NAME PID: waits at most 120 s; the status in $status, a kill and 124 after that
  local i
  for ((i = 0; i < 2400; i++)); do
    alive "$2" || break
    sleep 0.05
  done
  if alive "$2"; then kill -KILL "$2" 2>/dev/null; fi
  wait "$2"
  status=$?
  if [ "$i" -eq 2400 ]; then status=124 && check "$1: hang" 1; fi
}
swap_after_scan() {  # swap_after_scan NAME SWAP ARGS...: runs SWAP (a shell line) while the tool pauses
  local name="$1" swap="$2" pid         # between its scan and its copy; the tool's status in $status
  shift 2
  spawn "$name" --inject-pause-after-scan 1500 "$@"
  pid=$!
  if wait_until "$pid" grep -qs "scan complete" "$work/$name.err"; then
    eval "$swap"
  else
    check "$name: the tool says 'scan complete' on stderr" 1
  fi
  reap "$name" "$pid"
}
holds_open() {  # holds_open PID PATH
  local fd
  for fd in /proc/"$1"/fd/*; do [ "$(readlink "$fd" 2>/dev/null)" = "$2" ] && return 0; done
  return 1
}
has_final() { [ -n "$(find "$1" -type f ! -name '.*' 2>/dev/null | head -1)" ]; }
wait_until() {  # wait_until PID COMMAND...: polls COMMAND for at most 60 s while PID lives
  local i
  for ((i = 0; i < 1200; i++)); do
    "${@:2}" && return 0
    alive "$1" || return 1
    sleep 0.05
  done
  return 1
}

# A manifest of everything under a root, links not followed: per entry its type, mode, owner, size, times
# (mtime and ctime, so a chmod put back still shows), inode, link count, device, xattrs, link target and a
# hash of the contents. Usage: manifest ROOT [PRUNED-RELATIVE-PATH...]
cat >"$work/manifest.py" <<'PY'
import hashlib, os, stat, sys

root = os.fsencode(sys.argv[1])
pruned = {os.fsencode(p) for p in sys.argv[2:]}

def xattrs(path):
    try:
        names = os.listxattr(path, follow_symlinks=False)
    except OSError as e:
        return e.errno
    return [(n, os.getxattr(path, n, follow_symlinks=False)) for n in sorted(names)]

def entry(path, rel):
    st = os.lstat(path)
    fields = [rel, stat.S_IFMT(st.st_mode), oct(stat.S_IMODE(st.st_mode)), st.st_uid, st.st_gid,
              st.st_size, st.st_mtime_ns, st.st_ctime_ns, st.st_ino, st.st_nlink, st.st_rdev, xattrs(path)]
    if stat.S_ISLNK(st.st_mode):
        fields.append(os.readlink(path))
    elif stat.S_ISREG(st.st_mode):
        digest = hashlib.sha256()
        try:
            with open(path, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    digest.update(chunk)
            fields.append(digest.hexdigest())
        except OSError as e:
            fields.append(e.errno)
    if stat.S_ISDIR(st.st_mode):
        try:
            names = sorted(os.listdir(path))
        except OSError as e:
            names = []
            fields.append(e.errno)
    print(repr(fields))
    if stat.S_ISDIR(st.st_mode):
        for name in names:
            sub = name if rel == b"." else rel + b"/" + name
            if sub not in pruned:
                entry(os.path.join(path, name), sub)

entry(root, b".")
PY
manifest() { python3 "$work/manifest.py" "$@"; }
unchanged() {  # unchanged NAME BEFORE-FILE ROOT [PRUNED...]: the manifest is still the one saved
  manifest "${@:3}" >"$2.after" && cmp -s "$2" "$2.after"
  check "$1" $?
  cmp -s "$2" "$2.after" || diff "$2" "$2.after" | head -4
}

# What `cp -a` keeps: type, mode, size, modification time, link target, contents. same_contents leaves
# out the root itself (a copy into an existing directory).
listing() { (cd "$1" && find . -mindepth "${2:-0}" -printf '%P %y %m %s %T@ %l\n' | sort); }
same_tree() { diff -r --no-dereference "$1" "$2" >/dev/null 2>&1 && [ "$(listing "$1")" = "$(listing "$2")" ]; }
same_contents() { diff -r --no-dereference "$1" "$2" >/dev/null 2>&1 && [ "$(listing "$1" 1)" = "$(listing "$2" 1)" ]; }
# The source has no dot-files: one in a destination is a temporary left behind.
no_temporaries() { [ -z "$(find "$1" -name '.*' ! -path "$1" 2>/dev/null | head -1)" ]; }
# Every regular file under its final name in DST equals the file of the same name in SRC.
finals_complete() {
  local f
  [ -d "$2" ] || return 0
  while IFS= read -r -d '' f; do
    cmp -s "$1/$f" "$2/$f" || { echo "  $f differs from its source" && return 1; }
  done < <(cd "$2" && find . -type f ! -name '.*' -print0)
}
report_has() { grep -qxF -- "$2" "$work/$1.out"; }  # report_has NAME LINE: that exact line is in the report
report_starts() { awk -v p="$2" 'index($0, p) == 1 { found = 1 } END { exit !found }' "$work/$1.out"; }
old() { touch -h -d '2001-02-03 04:05:06.789' "$@"; }

# A small source tree with what a copy has to keep: modes, times, a symlink, a hard link, a nested
# read-only directory (filled before its mode is set), an empty directory.
make_tree() {
  mkdir -p "$1/sub/deep" "$1/empty"
  printf 'one\n' >"$1/f1" && chmod 640 "$1/f1"
  head -c 100000 /dev/urandom >"$1/f2" && chmod 600 "$1/f2"
  printf 'g1' >"$1/sub/g1"
  printf 'g2' >"$1/sub/deep/g2"
  ln -s f1 "$1/link"
  ln "$1/f1" "$1/hl"
  chmod 750 "$1/sub" && chmod 555 "$1/sub/deep"
  old "$1/f1" "$1/link" "$1/sub/g1" "$1/sub/deep" "$1/sub" "$1/empty" "$1"
}

# 1. Destination shapes. Each row's setup (setup_NAME, run with $c the row's directory, the source tree in
# $c/src/s and a private directory and file in $c/outside) sets: cwd and args of the run, dst (the part the
# tool may write, left out of the outside manifest; empty: nothing), pruned (more of $c checked by the row
# itself), kept (entries inside dst that must stay as they are) and verify (a row's own check).
setup_hardlink() {  # a hard-link copy of the source (a backup layout): every entry is the source itself
  mkdir "$c/d" && cp -al "$c/src/s" "$c/d/s"
  args=("$c/src/s" "$c/d") dst="$c/d"
}
setup_link_into_source() {  # a subdirectory of the destination is a symlink back into the source
  mkdir -p "$c/d/s" && ln -s "$c/src/s/sub" "$c/d/s/sub"
  args=("$c/src/s" "$c/d") dst="$c/d" kept=("$c/d/s/sub") verify="cmp -s $c/src/s/f2 $c/d/s/f2"
}
setup_root_link_into_source() {  # the copy's own root is a symlink to the source
  mkdir "$c/d" && ln -s ../src/s "$c/d/s"
  args=("$c/src/s" "$c/d") dst="$c/d" kept=("$c/d/s")
}
setup_link_elsewhere() {  # a subdirectory of the destination is a symlink to a private directory
  mkdir -p "$c/d/s" && ln -s "$c/outside/private" "$c/d/s/sub"
  args=("$c/src/s" "$c/d") dst="$c/d" kept=("$c/d/s/sub") verify="cmp -s $c/src/s/f2 $c/d/s/f2"
}
setup_link_at_file() {  # a symlink where a file goes, pointing at a private file
  mkdir -p "$c/d/s" && ln -s "$c/outside/private/secret" "$c/d/s/f2"
  args=("$c/src/s" "$c/d") dst="$c/d" kept=("$c/d/s/f2") verify="cmp -s $c/src/s/f1 $c/d/s/f1"
}
setup_file_at_dir() {  # a private file where a directory goes
  mkdir -p "$c/d/s" && printf 'mine' >"$c/d/s/sub" && chmod 600 "$c/d/s/sub" && old "$c/d/s/sub"
  args=("$c/src/s" "$c/d") dst="$c/d" kept=("$c/d/s/sub") verify="cmp -s $c/src/s/f2 $c/d/s/f2"
}
setup_file_at_root() {  # the destination root itself is a private file: nothing at all may change
  printf 'private' >"$c/blocker" && chmod 600 "$c/blocker" && old "$c/blocker" "$c"
  args=("$c/src/s" "$c/blocker") dst=""
}
setup_dir_at_file() {  # a private directory where a file goes
  mkdir -p "$c/d/s/f2/inner" && printf 'keep' >"$c/d/s/f2/inner/keep" && chmod 700 "$c/d/s/f2"
  args=("$c/src/s" "$c/d") dst="$c/d" kept=("$c/d/s/f2") verify="cmp -s $c/src/s/f1 $c/d/s/f1"
}
setup_file_linked_elsewhere() {  # an old copy hard-linked from elsewhere: replaced by rename, not rewritten
  mkdir -p "$c/d/s" "$c/other" && printf 'old copy' >"$c/other/old" && ln "$c/other/old" "$c/d/s/f1"
  args=("$c/src/s" "$c/d") dst="$c/d" pruned=(other)
  verify="same_tree $c/src/s $c/d/s && [ \"\$(cat $c/other/old)\" = 'old copy' ]"
}
setup_dotdot() {  # `..` from inside the tree, into an existing target whose parent is private
  mkdir -m 700 "$c/par" && mkdir "$c/par/target" && old "$c/par"
  cwd="$c/src/s/sub" args=(.. "$c/par/target") dst="$c/par/target"
  verify="same_contents $c/src/s $c/par/target"
}
setup_dot() {
  mkdir -m 700 "$c/par" && mkdir "$c/par/target" && old "$c/par"
  cwd="$c/src/s" args=(. ../../par/target) dst="$c/par/target" verify="same_contents $c/src/s $c/par/target"
}
setup_src_dot() {
  mkdir -m 700 "$c/par" && mkdir "$c/par/target" && old "$c/par"
  args=(src/s/. par/target) dst="$c/par/target" verify="same_contents $c/src/s $c/par/target"
}
setup_src_dotdot() {
  mkdir -m 700 "$c/par" && mkdir "$c/par/target" && old "$c/par"
  args=("$c/src/s/sub/.." "$c/par/target") dst="$c/par/target" verify="same_contents $c/src/s $c/par/target"
}
setup_trailing_slash() {  # the slash does not change the name: DST/s
  mkdir "$c/d"
  args=("$c/src/s//" "$c/d") dst="$c/d" verify="same_tree $c/src/s $c/d/s"
}
setup_source_link() {  # a symlink named as the source is copied as a symlink
  mkdir "$c/d" && ln -s s "$c/src/sl"
  args=("$c/src/sl" "$c/d") dst="$c/d" verify="[ \"\$(readlink $c/d/sl)\" = s ]"
}
setup_source_link_slash() {  # ... and with a trailing slash, as the directory it names
  mkdir "$c/d" && ln -s s "$c/src/sl"
  args=("$c/src/sl/" "$c/d") dst="$c/d" verify="same_tree $c/src/s $c/d/sl"
}
setup_file_onto_link() {  # a single file onto a symlink to a private file
  mkdir "$c/d" && ln -s "$c/outside/private/secret" "$c/d/lnk"
  args=("$c/src/s/f1" "$c/d/lnk") dst="$c/d" kept=("$c/d/lnk")
}
setup_file_onto_dangling_link() {  # a single file onto a symlink to nothing yet: nothing made through it
  mkdir "$c/d" && ln -s "$c/outside/new" "$c/d/lnk"
  args=("$c/src/s/f1" "$c/d/lnk") dst="$c/d" kept=("$c/d/lnk")
}
setup_tree_onto_dangling_link() {
  mkdir "$c/d" && ln -s "$c/outside/newdir" "$c/d/lnk"
  args=("$c/src/s" "$c/d/lnk") dst="$c/d" kept=("$c/d/lnk")
}
setup_fifo_at_file() {  # a FIFO where a file goes: refused or replaced, never opened (that would block)
  mkdir -p "$c/d/s" && mkfifo "$c/d/s/f2"
  args=("$c/src/s" "$c/d") dst="$c/d" verify="cmp -s $c/src/s/f1 $c/d/s/f1"
}
same="refused: source and destination are the same file"
nondir="refused: cannot overwrite non-directory with directory"
shapes=(
  "hardlink|1|f1: $same;hl: $same;sub/deep/g2: $same;link: $same"
  "link_into_source|1|sub: $nondir"
  "root_link_into_source|1|.: $nondir"
  "link_elsewhere|1|sub: $nondir"
  "link_at_file|1|f2: refused: will not write through symbolic link"
  "file_at_dir|1|sub: $nondir"
  "file_at_root|1|.: $nondir"
  "dir_at_file|1|f2: refused: cannot overwrite directory with non-directory"
  "file_onto_link|1|"
  "file_onto_dangling_link|1|"
  "tree_onto_dangling_link|1|.: $nondir"
  "fifo_at_file|0 or 1|"
  "file_linked_elsewhere|0|"
  "dotdot|0|"
  "dot|0|"
  "src_dot|0|"
  "src_dotdot|0|"
  "trailing_slash|0|"
  "source_link|0|"
  "source_link_slash|0|"
)
for row in "${shapes[@]}"; do
  IFS='|' read -r name want lines <<<"$row"
  c="$work/$name"
  mkdir -p "$c/src" "$c/outside/private"
  make_tree "$c/src/s"
  printf 'secret' >"$c/outside/private/secret" && chmod 600 "$c/outside/private/secret"
  chmod 700 "$c/outside/private" && old "$c/outside/private/secret" "$c/outside/private"
  cwd="$c" args=() dst="" pruned=() kept=() verify=""
  "setup_$name"
  manifest "$c/src" >"$work/$name.src"
  manifest "$c" src ${dst:+"${dst#"$c/"}"} "${pruned[@]}" >"$work/$name.outside"
  for k in "${kept[@]}"; do manifest "$k"; done >"$work/$name.kept"

  cd "$cwd" && run "$name" "${args[@]}"
  cd "$work" || exit 1
  [[ " ${want/ or / } " == *" $status "* ]]
  check "$name: exit $want (status $status)" $?
  IFS=';' read -r -a expected <<<"$lines"
  for line in "${expected[@]}"; do
    report_has "$name" "    $line"
    check "$name: reports '$line'" $?
  done
  if [ "$want" = 0 ]; then
    report_has "$name" "  failures    0"
    check "$name: reports no failure" $?
  fi
  unchanged "$name: the source tree is unchanged" "$work/$name.src" "$c/src"
  unchanged "$name: nothing outside the destination changed" "$work/$name.outside" \
    "$c" src ${dst:+"${dst#"$c/"}"} "${pruned[@]}"
  for k in "${kept[@]}"; do manifest "$k"; done >"$work/$name.kept.after"
  cmp -s "$work/$name.kept" "$work/$name.kept.after"
  check "$name: the entries in the way are left as they were" $?
  [ -z "$dst" ] || no_temporaries "$dst"
  check "$name: no temporary left" $?
  if [ -n "$verify" ]; then
    eval "$verify"
    check "$name: the copy is right ($verify)" $?
  fi
done

# 2. Holes: a 64 MiB file with 12 KiB of data, one with none, and one that ends in a hole allocate no
# more than their sources, and keep their sizes.
c="$work/holes"
mkdir -p "$c/src"
truncate -s 64M "$c/src/sparse" "$c/src/empty-64M"
head -c 4096 /dev/urandom >"$c/src/tail-hole" && truncate -s 16M "$c/src/tail-hole"
for at in 0 8192 67104768; do
  head -c 4096 /dev/urandom | dd of="$c/src/sparse" bs=1 seek="$at" conv=notrunc status=none
done
if [ "$(stat -c %b "$c/src/sparse")" -ge 65536 ]; then
  skip "holes: the file system of $c does not keep holes"
else
  manifest "$c/src" >"$work/holes.src"
  run holes "$c/src" "$c/dst"
  check "holes: exit 0 (status $status)" $status
  same_tree "$c/src" "$c/dst"
  check "holes: the copy equals the source" $?
  for f in sparse empty-64M tail-hole; do
    src_blocks=$(stat -c %b "$c/src/$f")
    dst_blocks=$(stat -c %b "$c/dst/$f" 2>/dev/null || echo missing)
    [ "$dst_blocks" != missing ] && [ "$dst_blocks" -le $((src_blocks + 1024)) ]
    check "holes: $f allocates $dst_blocks blocks, its source $src_blocks (slack 1024)" $?
  done
  unchanged "holes: the source tree is unchanged" "$work/holes.src" "$c/src"
fi

# 3. Extended attributes: user.* on a file and a directory (a value with a NUL byte), and an ACL, which
# lives in an xattr, where the file system takes one.
c="$work/xattrs"
mkdir -p "$c/src/d" && printf 'x' >"$c/src/f"
xattr_rows=(
  "user attribute on a file|f|user.note|value\x00with nul"
  "user attribute on a directory|d|user.dir|d"
  "access ACL|f|system.posix_acl_access|acl"
)
xattr_set=()  # the rows the file system took
for row in "${xattr_rows[@]}"; do
  IFS='|' read -r what path key value <<<"$row"
  python3 - "$c/src/$path" "$key" "$value" <<'PY' 2>"$work/xattr-set.err"
import os, struct, sys
path, key, value = sys.argv[1:]
if value == "acl":  # owner rw, user 4242 r, group r, mask r, other none
    data = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, perm, ident) for tag, perm, ident in
                                           ((1, 6, 0xFFFFFFFF), (2, 4, 4242), (4, 4, 0xFFFFFFFF),
                                            (0x10, 4, 0xFFFFFFFF), (0x20, 0, 0xFFFFFFFF)))
else:
    data = value.encode().decode("unicode_escape").encode("latin-1")
os.setxattr(path, key, data)
PY
  if [ $? -ne 0 ]; then
    skip "xattrs: $what: the file system of $c refuses it ($(tail -1 "$work/xattr-set.err"))"
  else
    xattr_set+=("$path|$key|$what")
  fi
done
if [ "${#xattr_set[@]}" -gt 0 ]; then
  run xattrs "$c/src" "$c/dst"
  check "xattrs: exit 0 (status $status)" $status
  same_tree "$c/src" "$c/dst"
  check "xattrs: the copy equals the source" $?
  for entry in "${xattr_set[@]}"; do
    IFS='|' read -r path key what <<<"$entry"
    python3 -c 'import os, sys; a, b, k = sys.argv[1:]; assert os.getxattr(a, k) == os.getxattr(b, k)' \
      "$c/src/$path" "$c/dst/$path" "$key" 2>/dev/null
    check "xattrs: the $what is copied" $?
  done
fi

# 4. Special files in the tree are made again as they are (a socket is skipped with a note), and the tool
# never opens one: a FIFO would block it.
make_fifo() { mkfifo -m 640 "$1"; }
make_chardev() { mknod -m 620 "$1" c 1 3; }
make_socket() { python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$1"; }
specials=(
  "fifo|made"
  "chardev|made"
  "socket|skipped"
)
for row in "${specials[@]}"; do
  IFS='|' read -r kind outcome <<<"$row"
  c="$work/special-$kind"
  mkdir -p "$c/src/in" && printf 'plain' >"$c/src/in/plain"
  if [ "$kind" = chardev ] && [ "$(id -u)" -ne 0 ]; then
    skip "special $kind: making a device node needs root" && continue
  fi
  if ! "make_$kind" "$c/src/in/node" 2>/dev/null; then
    skip "special $kind: cannot make one in $c here" && continue
  fi
  old "$c/src/in/node" "$c/src/in"
  manifest "$c/src" >"$work/special-$kind.src"
  run "special-$kind" "$c/src" "$c/dst"
  check "special $kind: exit 0 (status $status)" $status
  cmp -s "$c/src/in/plain" "$c/dst/in/plain"
  check "special $kind: the rest of the tree is copied" $?
  if [ "$outcome" = made ]; then
    [ "$(stat -c '%F %a %t:%T %Y' "$c/src/in/node")" = "$(stat -c '%F %a %t:%T %Y' "$c/dst/in/node" 2>&1)" ]
    check "special $kind: made again with its type, mode, device number and time" $?
  else
    [ ! -e "$c/dst/in/node" ] && report_has "special-$kind" "  sockets     1 skipped" &&
      grep -qxF "asynctask-copy: in/node: socket skipped" "$work/special-$kind.err"
    check "special $kind: skipped, counted in the report and noted on stderr" $?
  fi
  unchanged "special $kind: the source tree is unchanged" "$work/special-$kind.src" "$c/src"
done

# 5. A source file replaced after the scan: that file fails, named; nothing hangs on a FIFO, nothing is
# copied through a symlink, the other files are copied.
# The replacement is made before the file goes, so it cannot reuse the file's inode number.
swaps=(
  "fifo|mkfifo|source changed: no longer a regular file"
  "directory|mkdir|source changed: no longer a regular file"
  "symlink|ln -s ../outside/secret|source changed: no longer a regular file"
  "other-file|cp ../outside/secret|source changed: replaced after the scan"
)
for row in "${swaps[@]}"; do
  # shellcheck disable=SC2034  # make runs inside swap_after_scan
  IFS='|' read -r kind make message <<<"$row"
  c="$work/swap-$kind"
  mkdir -p "$c/src" "$c/outside" && printf 'secret' >"$c/outside/secret"
  for f in a b victim; do head -c 70000 /dev/urandom >"$c/src/$f"; done
  swap_after_scan "swap-$kind" '(cd "$c/src" && $make victim.new && rm victim && mv victim.new victim)' \
    "$c/src" "$c/dst"
  check "swap $kind: exit 1 (status $status)" $((status != 1))
  report_has "swap-$kind" "    victim: $message"
  check "swap $kind: reports 'victim: $message'" $?
  [ ! -e "$c/dst/victim" ] && [ ! -L "$c/dst/victim" ] && cmp -s "$c/src/a" "$c/dst/a" && cmp -s "$c/src/b" "$c/dst/b"
  check "swap $kind: no victim in the copy, the other files copied" $?
  no_temporaries "$c/dst"
  check "swap $kind: no temporary left" $?
done

# A file that changes while it is copied (slowly, so the change lands mid-copy) fails, named, and leaves no
# copy under its name.
changes=(
  "grows|printf x >>big"
  "is overwritten in place|printf x | dd of=big bs=1 seek=100 conv=notrunc status=none"
)
for row in "${changes[@]}"; do
  IFS='|' read -r what change <<<"$row"
  name="change-${what// /-}"
  c="$work/$name"
  mkdir -p "$c/src" && head -c 4194304 /dev/urandom >"$c/src/big" && printf 'small' >"$c/src/small"
  spawn "$name" --segment 64K --inject-segment-delay 40 "$c/src" "$c/dst"
  pid=$!
  # Once the tool holds big open, its copy has 64 delayed segments (2.5 s) to go.
  if wait_until "$pid" holds_open "$pid" "$c/src/big"; then
    (cd "$c/src" && eval "$change")
  else
    check "change: the tool opens big" 1
  fi
  reap "$name" "$pid"
  check "change: a file that $what: exit 1 (status $status)" $((status != 1))
  grep -q '^    big: source changed' "$work/$name.out" && [ ! -e "$c/dst/big" ] && cmp -s "$c/src/small" "$c/dst/small"
  check "change: a file that $what fails as changed, no copy of it, the other file copied" $?
done

# A directory swapped for a symlink to a private directory after the scan, in the destination or in the
# source: whatever the tool then does to the file, it writes nothing outside the destination and copies
# nothing from outside the source.
races=(
  "destination subdirectory|d/s/sub"
  "destination root|d/s"
  "source subdirectory|src/s/sub"
)
for row in "${races[@]}"; do
  IFS='|' read -r what swapped <<<"$row"
  name="race-${swapped//\//-}"
  c="$work/$name"
  mkdir -p "$c/src" "$c/d/s/sub" "$c/outside/private/deep"
  make_tree "$c/src/s"
  for f in g1 deep/g2; do printf 'outside-marker' >"$c/outside/private/$f"; done
  manifest "$c" src d >"$work/$name.outside"
  swap_after_scan "$name" 'mv "$c/$swapped" "$c/$swapped.moved" && ln -s "$c/outside/private" "$c/$swapped"' \
    "$c/src/s" "$c/d"
  [ "$status" -eq 0 ] || [ "$status" -eq 1 ]
  check "race $what: exit 0 or 1 (status $status)" $?
  unchanged "race $what: nothing outside the destination changed" "$work/$name.outside" "$c" src d
  ! grep -rqF outside-marker "$c/d"
  check "race $what: nothing from outside the source is copied" $?
  no_temporaries "$c/d"
  check "race $what: no temporary left" $?
done

# 6. A signal mid-copy (the copy slowed down per segment): the tool stops with its report and status,
# no file under its final name differs from its source, no temporary is left; a rerun with --update
# completes the copy and skips what the first run finished. A second SIGINT ends it at once.
c="$work/signal"
mkdir -p "$c/src/a" "$c/src/b/c"
for i in $(seq -w 1 24); do head -c 262144 /dev/urandom >"$c/src/a/f$i" && cp -p "$c/src/a/f$i" "$c/src/b/c/g$i"; done
chmod 750 "$c/src/a" && chmod 700 "$c/src/b" && old "$c/src/b/c" "$c/src/b" "$c/src/a"
manifest "$c/src" >"$work/signal.src"
# Rows: signals sent | exit status | the report's line (json: the JSON report says it) | options.
signals=(
  "INT|130|  interrupted by SIGINT|"
  "TERM|143|  interrupted by SIGTERM|"
  "HUP|129|  interrupted by SIGHUP|"
  "TERM|143|json|--json"
  "INT INT|130||"  # the second one stops at once
)
for row in "${signals[@]}"; do
  IFS='|' read -r sent want line options <<<"$row"
  name="signal-${sent// /-}${options:+-json}"
  dst="$c/dst-${sent// /-}${options:+-json}"
  # shellcheck disable=SC2086
  spawn "$name" --quiet $options --files 2 --segment 64K --inject-segment-delay 40 "$c/src" "$dst"
  pid=$!
  if wait_until "$pid" has_final "$dst"; then
    for s in $sent; do kill -"$s" "$pid" 2>/dev/null && sleep 0.02; done
  else
    check "$name: a file is complete before the copy ends (the delay is too short otherwise)" 1
  fi
  reap "$name" "$pid"
  check "$name: exit $want (status $status)" $((status != want))
  if [ "$line" = json ]; then
    python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); assert r["interrupted"] == sys.argv[2], r
assert r["files"] < r["files_total"], r' "$work/$name.out" "SIG$sent"
    check "$name: the JSON report says \"interrupted\": \"SIG$sent\"" $?
  elif [ -n "$line" ]; then
    report_has "$name" "$line"
    check "$name: reports '${line# }'" $?
  fi
  no_temporaries "$dst"
  check "$name: no temporary left" $?
  finals_complete "$c/src" "$dst"
  check "$name: no file under its final name differs from its source" $?
  run "$name-rerun" --update "$c/src/." "$dst"
  check "$name: the rerun with --update exits 0 (status $status)" $status
  same_tree "$c/src" "$dst"
  check "$name: the rerun completes the copy" $?
  skipped=$(sed -n 's/^  skipped *\([0-9]*\) up to date$/\1/p' "$work/$name-rerun.out")
  [ "${skipped:-0}" -gt 0 ]
  check "$name: the rerun skips what the first run finished (${skipped:-no skipped line})" $?
  unchanged "$name: the source tree is unchanged" "$work/signal.src" "$c/src"
done

# A signal while a second run replaces an old copy: each file under its name is the old copy or the new
# one, never a mix; no temporary is left; another run completes the copy.
old_copy="$c/old" dst="$c/dst-replace"
cp -a "$c/src" "$old_copy"
while IFS= read -r -d '' f; do
  head -c 262144 /dev/urandom >"$old_copy/$f"
done < <(cd "$old_copy" && find . -type f -print0)
cp -a "$old_copy" "$dst"
inodes() { find "$1" -type f -printf '%i\n' | sort; }
replaced_any() { [ "$(inodes "$dst")" != "$1" ]; }
spawn signal-replace --quiet --files 2 --segment 64K --inject-segment-delay 40 "$c/src/." "$dst"
pid=$!
if wait_until "$pid" replaced_any "$(inodes "$dst")"; then
  kill -TERM "$pid"
else
  check "signal-replace: a file is replaced before the copy ends (the delay is too short otherwise)" 1
fi
reap signal-replace "$pid"
check "signal-replace: exit 143 (status $status)" $((status != 143))
mixed=0
while IFS= read -r -d '' f; do
  cmp -s "$dst/$f" "$c/src/$f" || cmp -s "$dst/$f" "$old_copy/$f" || { mixed=1 && echo "  $f is neither copy"; }
done < <(cd "$dst" && find . -type f ! -name '.*' -print0)
check "signal-replace: every file is the old copy or the new one" $mixed
no_temporaries "$dst"
check "signal-replace: no temporary left" $?
run signal-replace-rerun "$c/src/." "$dst"
[ "$status" -eq 0 ] && same_tree "$c/src" "$dst"
check "signal-replace: another run completes the copy (status $status)" $?
unchanged "signal-replace: the source tree is unchanged" "$work/signal.src" "$c/src"

# --update skips a file only when its copy has the same size and modification time.
c="$work/update"
mkdir -p "$c/src/c" && printf 'one\n' >"$c/src/a" && head -c 100000 /dev/urandom >"$c/src/b"
printf 'g1' >"$c/src/c/g1" && printf 'g2' >"$c/src/c/g2" && old "$c/src/a" "$c/src/c/g2"
cp -a "$c/src" "$c/d"
printf 'ONE\n' >"$c/d/a" && touch -d '2002-01-01' "$c/d/a"  # same size, other time
head -c 99999 "$c/src/b" >"$c/d/b" && touch -r "$c/src/b" "$c/d/b"  # same time, other size
printf 'G1' >"$c/d/c/g1" && touch -r "$c/src/c/g1" "$c/d/c/g1"  # same size and time: up to date
run update --update "$c/src/." "$c/d"
check "update: exit 0 (status $status)" $status
[ "$(cat "$c/d/c/g1")" = G1 ] && cmp -s "$c/src/a" "$c/d/a" && cmp -s "$c/src/b" "$c/d/b"
check "update: copies the files whose size or time differ, skips the one up to date" $?
report_has update "  skipped     2 up to date"
check "update: reports the two up to date (c/g1, c/g2)" $?

# 7. Few descriptors: a tree of 300 files copies completely under `ulimit -n 64`. Small segments keep
# many files open at once; the second row asks for more files in flight than the limit allows.
c="$work/fds"
mkdir -p "$c/src/a" "$c/src/b" "$c/src/c"
for i in $(seq 1 100); do for d in a b c; do head -c 131072 /dev/urandom >"$c/src/$d/f$i"; done; done
fd_rows=(
  "segment-4K|--segment 4K"
  "files-512|--files 512 --segment 4K"
)
for row in "${fd_rows[@]}"; do
  IFS='|' read -r name options <<<"$row"
  # shellcheck disable=SC2086
  (ulimit -n 64 && exec timeout -k 10 120 "$tool" --quiet $options "$c/src" "$c/dst-$name") \
    >"$work/fds-$name.out" 2>"$work/fds-$name.err"
  status=$?
  if hung "$status"; then check "ulimit -n 64 $name: hang" 1; fi
  check "ulimit -n 64 $name: exit 0 (status $status)" $status
  same_tree "$c/src" "$c/dst-$name" && report_has "fds-$name" "  failures    0"
  check "ulimit -n 64 $name: every file copied, no failure" $?
done

# 8. Reports of odd names: JSON stays valid UTF-8 (bytes that are not UTF-8 as \u00XX, flagged), the
# text report escapes control characters so each failure keeps to one line.
c="$work/names"
# Rows: the name's bytes | its JSON string (as written between the quotes) | name_bytes_escaped | its text
# report form (empty: not checked).
names=(
  $'\xff\xfe''|\u00ff\u00fe|true|'
  $'new\nline''|new\u000aline|false|new\nline'
  $'caf\xc3\xa9''|caf\u00e9|false|'
  $'cut\xc3''|cut\u00c3|true|'
  $'surrogate\xed\xa0\x80''|surrogate\u00ed\u00a0\u0080|true|'
  $'overlong\xc0\xaf''|overlong\u00c0\u00af|true|'
  $'tab\there "q" \\''|tab\there \"q\" \\|false|tab\there "q" \\'
)
field() { local rest="$1" i; for ((i = 0; i < $2; i++)); do rest="${rest#*|}"; done; printf '%s' "${rest%%|*}"; }
mkdir -p "$c/src/n" && printf 'fine' >"$c/src/n/fine"
inject=()
for row in "${names[@]}"; do
  raw="$(field "$row" 0)"
  printf '%s' "$raw" >"$c/src/n/$raw"
  inject+=(--inject-unreadable "n/$raw")
done
run names-json --json "${inject[@]}" "$c/src" "$c/dst-json"
check "names json: exit 1 for the injected failures (status $status)" $((status != 1))
python3 - "$work/names-json.out" "${names[@]}" <<'PY'
import json, sys
raw = open(sys.argv[1], "rb").read()
report = json.loads(raw.decode("utf-8"))  # strict: a bad byte or a raw control character fails here
failures = {f["file"]: f for f in report["failures"]}
ok = True
for row in sys.argv[2:]:
    escaped, flag = row.encode("utf-8", "surrogateescape").split(b"|")[1:3]
    key = "n/" + json.loads(b'"' + escaped + b'"')
    f = failures.get(key)
    if f is None or f["error"] != "cannot open source: Permission denied" or \
            f.get("name_bytes_escaped", False) is not (flag == b"true"):
        print("  json failure entry for", repr(key), "is", f, "; all:", list(failures))
        ok = False
sys.exit(0 if ok else 1)
PY
check "names json: parses as strict UTF-8 JSON, each name escaped and flagged as documented" $?
[ -e "$c/dst-json/n/fine" ] && [ -z "$(find "$c/dst-json" -type f ! -name fine)" ]
check "names json: the other file copied, none of the failed ones" $?
run names-text "${inject[@]}" "$c/src" "$c/dst-text"
check "names text: exit 1 for the injected failures (status $status)" $((status != 1))
for row in "${names[@]}"; do
  text="$(field "$row" 3)"
  [ -z "$text" ] && continue
  report_has names-text "    n/$text: cannot open source: Permission denied"
  check "names text: the failure of '$text' is one escaped line" $?
done
[ "$(grep -c '^    n/.*: cannot open source: Permission denied$' "$work/names-text.out")" -eq "${#names[@]}" ]
check "names text: every failure keeps to one line" $?

# The source and destination paths in the JSON report are escaped the same way.
odd_src="$c/odd"$'\xfe\n'"src" odd_dst="$c/odd"$'\xff'"dst"
mkdir -p "$odd_src" && printf 'x' >"$odd_src/f"
run names-paths --json "$odd_src" "$odd_dst"
check "names paths: exit 0 (status $status)" $status
python3 - "$work/names-paths.out" <<'PY'
import json, sys
report = json.loads(open(sys.argv[1], "rb").read().decode("utf-8"))
assert report["source"].endswith("odd\u00fe\nsrc") and report["destination"].endswith("odd\u00ffdst"), report
assert report.get("name_bytes_escaped") is True, report
assert report["interrupted"] is None and report["skipped"] == 0 and report["sockets_skipped"] == 0, report
PY
check "names paths: the report parses, both paths escaped, not interrupted, nothing skipped" $?

# 9. Options and errors.
c="$work/options"
mkdir -p "$c/src" && make_tree "$c/src/s"
# Injected failures: the file fails, named (a line that starts with the text: a change may say what
# changed); no copy of it under its name nor a temporary is left; the real source is not touched
# (--inject-change is simulated: the source keeps its times).
injected=(
  "change|--inject-change f2|f2: source changed while copied"
  "no space|--inject-no-space f2|f2: write failed: No space left on device"
  "unreadable|--inject-unreadable f2|f2: cannot open source: Permission denied"
  "read errors|--fail-rate 1 --retries 0|f2: read failed (injected): Input/output error (after 0 retries)"
)
for row in "${injected[@]}"; do
  IFS='|' read -r what options line <<<"$row"
  manifest "$c/src" >"$work/injected.src"
  # shellcheck disable=SC2086
  run injected --segment 64K $options "$c/src/s" "$c/injected"
  check "inject $what: exit 1 (status $status)" $((status != 1))
  report_starts injected "    $line" && [ ! -e "$c/injected/f2" ]
  check "inject $what: reports '$line', no copy of f2" $?
  no_temporaries "$c/injected"
  check "inject $what: no temporary left" $?
  unchanged "inject $what: the real source is not touched" "$work/injected.src" "$c/src"
  remove "$c/injected"
done
good=(
  "inflight equal to segment|--inflight 1M --segment 1M"
  "sync|--sync"
  "sync and verify from disk|--sync --verify-from-disk"
  "verify from disk, which implies sync|--verify-from-disk"
)
for row in "${good[@]}"; do
  IFS='|' read -r what options <<<"$row"
  # shellcheck disable=SC2086
  run good $options "$c/src/s" "$c/good"
  check "$what: exit 0 (status $status)" $status
  same_tree "$c/src/s" "$c/good"
  check "$what: the copy equals the source" $?
  remove "$c/good"
done
bad=(
  "--inflight 4K --segment 1M"
  "--inject-segment-delay soon"
  "--inject-pause-after-scan -1"
)
for options in "${bad[@]}"; do
  # shellcheck disable=SC2086
  run bad $options "$c/src/s" "$c/bad"
  [ "$status" -eq 2 ] && grep -q '^usage: asynctask-copy' "$work/bad.err" && [ ! -e "$c/bad" ]
  check "'$options': exit 2 with the usage, nothing made (status $status)" $?
  remove "$c/bad"
done
# A runtime error is one line and exit 1, not the usage; it makes nothing and touches nothing.
runtime_errors=(
  "missing source|$c/missing|$c/runtime|asynctask-copy: cannot stat '$c/missing': No such file or directory"
  "missing parent of the destination|$c/src/s|$c/no/such/dir|"
  "copy into itself|$c/src/s|$c/src/s/inside|"
  "file onto itself|$c/src/s/f1|$c/src/s/./f1|"
)
if [ "$(id -u)" -ne 0 ]; then
  mkdir -m 000 "$c/locked"
  runtime_errors+=("unreadable source root|$c/locked|$c/runtime|")
else
  skip "unreadable source root: root reads a 000 directory"
fi
for row in "${runtime_errors[@]}"; do
  IFS='|' read -r what src dst message <<<"$row"
  manifest "$c" >"$work/runtime.before"
  run runtime "$src" "$dst"
  check "$what: exit 1 (status $status)" $((status != 1))
  [ "$(wc -l <"$work/runtime.err")" -eq 1 ] && grep -q '^asynctask-copy: ' "$work/runtime.err" &&
    ! grep -q 'usage' "$work/runtime.err" "$work/runtime.out"
  check "$what: one line on stderr, no usage" $?
  if [ -n "$message" ]; then
    grep -qxF -- "$message" "$work/runtime.err"
    check "$what: says '$message'" $?
  fi
  unchanged "$what: nothing made or touched" "$work/runtime.before" "$c"
done
# Owners are kept when run as root.
if [ "$(id -u)" -eq 0 ]; then
  # A change of owner clears set-user-ID and set-group-ID bits: the modes must survive it.
  mkdir -p "$c/owned/d" && printf 'x' >"$c/owned/d/f" && printf 'y' >"$c/owned/d/suid" && ln -s f "$c/owned/d/l"
  chown -h 1234:5678 "$c/owned/d/f" "$c/owned/d/suid" "$c/owned/d/l" && chown 4321:8765 "$c/owned/d"
  chmod 4755 "$c/owned/d/suid" && chmod 2775 "$c/owned/d"
  run owners "$c/owned" "$c/owners"
  owners() { (cd "$1" && stat -c '%n %u:%g %a' d d/f d/suid d/l); }
  [ "$status" -eq 0 ] && [ "$(owners "$c/owned")" = "$(owners "$c/owners" 2>&1)" ]
  check "owners: kept with set-ID modes for a directory, files and a symlink as root (status $status)" $?
else
  skip "owners: only root can give files away"
fi
# `--` ends the options: a source and a destination named like options.
cp -a "$c/src/s" "$c/-x"
cd "$c" && run dashdash -- -x -y
cd "$work" || exit 1
check "--: exit 0 (status $status)" $status
same_tree "$c/-x" "$c/-y"
check "--: '-x' is copied to '-y'" $?
# --help lists the testing options under their own heading.
timeout 120 "$tool" --help >"$work/help.out" 2>&1
for option in --inject-unreadable --inject-no-space --inject-change --fail-rate --inject-pause-after-scan \
  --inject-segment-delay; do
  sed -n '/^Testing options/,$p' "$work/help.out" | grep -q -- "$option"
  check "--help: $option under the 'Testing options' heading" $?
done

echo "copy_safety_test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
