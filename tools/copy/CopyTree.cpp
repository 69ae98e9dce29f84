/*
 * Plans a copy of a directory tree or a single entry and does the parts of it that are not regular
 * file contents. openTarget() settles which paths are meant and opens them, scanTree() sorts what
 * it finds into a CopyPlan, and makeDirectories() creates the directories and puts the file list
 * into its final order. The regular files are copied from that list after this, so it must not be
 * taken earlier. makeHardLinks() then needs the per-file results, and finishDirectories() comes
 * last, because adding entries changes a directory's times and its final mode may forbid writing.
 * A directory has one index throughout: in m_dirs, m_srcDirs and m_dstDirs alike. A problem with a
 * single entry goes into m_failures and the work continues.
 */
#include "CopyTree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "Interrupt.h"

namespace {

std::string errnoText(const std::string& what, const std::string& path, int err) {
  return what + " '" + path + "': " + std::strerror(err);
}

std::string errnoText(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// An empty dir yields the bare name, so entries at the top of a scan get "a" and not "/a"; a dir
// that ends in a slash, such as "/", gets no second one.
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The last character is kept whatever it is: "a//" becomes "a", but "///" becomes "/".
std::string stripSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// "/x/y/" gives "y", a plain "y" gives itself, and "/" stays "/".
std::string baseName(const std::string& path) {
  const std::string trimmed = stripSlashes(path);
  const size_t slash = trimmed.rfind('/');
  return slash == std::string::npos || trimmed == "/" ? trimmed : trimmed.substr(slash + 1);
}

// The result can be opened as it is: "a/b/" gives "a", "/a" gives "/", and a name without a slash
// gives ".".
std::string parentOf(const std::string& path) {
  const std::string trimmed = stripSlashes(path);
  const size_t slash = trimmed.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : trimmed.substr(0, slash);
}

// The canonical path of a file that may not exist yet: its parent resolved, then its name.
bool canonical(const std::string& path, std::string& out) {
  char buffer[PATH_MAX];
  // Resolves the whole path if it exists, following a link in its last part. Otherwise the last
  // part is kept unresolved below its resolved parent, which is also what happens to a dangling
  // link.
  if (::realpath(path.c_str(), buffer)) {
    out = buffer;
    return true;
  }
  // If this fails too, errno is left for the caller's message.
  if (!::realpath(parentOf(path).c_str(), buffer)) return false;
  out = joinPath(buffer, baseName(path));
  return true;
}

// Both paths must be canonical, as the comparison is purely textual. The slash added to the prefix
// keeps "/a/bc" from counting as inside "/a/b"; "/" already has one and gets no second. Equal
// paths count as inside.
bool isInside(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  const std::string prefix = outer == "/" ? outer : outer + "/";
  return inner.compare(0, prefix.size(), prefix) == 0;
}

// An inode number is unique only within its device, so both are compared.
bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A directory just made in which a new file gets the process's owner and group and its mode
// less the umask: it is not set-group-ID and its parent (parentFd, unless -1: a directory already
// known to be plain) gives it no default ACL.
bool plainDirectory(const struct stat& made, int parentFd) {
  // In a set-group-ID directory new entries take the directory's group, not the process's.
  if (made.st_mode & S_ISGID) return false;
  if (parentFd < 0) return true;
  // A size of 0 asks just for the attribute's length. The parent counts as plain if the attribute
  // is absent or the file system has no such attributes; after any other error the directory is
  // treated as not plain.
  return ::fgetxattr(parentFd, "system.posix_acl_default", nullptr, 0) < 0 &&
         (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP);
}

// A directory just made under a umask that takes the owner's bits (umask 0277) would refuse
// this process the entries it is to hold: the owner gets them until its mode is set.
bool ownerCanWrite(int fd, const struct stat& made) {
  // With umask 0277, mkdir's 0700 comes out as 0500 and is raised to 0700 here. The other bits,
  // set-group-ID among them, are kept.
  return (made.st_mode & S_IRWXU) == S_IRWXU || ::fchmod(fd, (made.st_mode & 07777) | S_IRWXU) == 0;
}

const std::string& copyName(const CopyEntry& entry) {
  return entry.m_copyName.empty() ? entry.m_name : entry.m_copyName;
}

// Sorts one non-directory into the plan's lists. inodes maps device and inode to the position in
// m_files of the first name found for a file. If "a" and "b" name one inode and "a" comes first as
// file 0, "b" goes to m_hardLinks with 0, and the size is counted once.
void addEntry(CopyPlan& plan, CopyEntry&& entry, std::map<std::pair<dev_t, ino_t>, size_t>& inodes) {
  const mode_t type = entry.m_stat.st_mode & S_IFMT;
  if (type == S_IFREG) {
    // A file with a single link can have no second name in the tree, so it need not be remembered.
    if (entry.m_stat.st_nlink > 1) {
      const auto key = std::make_pair(entry.m_stat.st_dev, entry.m_stat.st_ino);
      const auto found = inodes.find(key);
      if (found != inodes.end()) {
        plan.m_hardLinks.push_back({std::move(entry), found->second});
        return;
      }
      // Must run before the push_back below, while the size is still the index this file is about
      // to get.
      inodes[key] = plan.m_files.size();
    }
    plan.m_bytes += u64(entry.m_stat.st_size);
    plan.m_files.push_back({entry.m_rel, entry.m_dir, entry.m_name, entry.m_copyName,
                            u64(entry.m_stat.st_size), entry.m_stat.st_dev, entry.m_stat.st_ino});
  } else if (type == S_IFLNK) {
    plan.m_links.push_back(std::move(entry));
  } else if (type == S_IFIFO || type == S_IFCHR || type == S_IFBLK) {
    plan.m_specials.push_back(std::move(entry));
  } else if (type == S_IFSOCK) {
    plan.m_sockets.push_back(entry.m_rel);
  } else {
    plan.m_failures.push_back({entry.m_rel, "unsupported file type"});
  }
}

// Lists one directory, records its entries, then descends into its subdirectories. A node is
// appended before its own children, so a parent's index is always lower than a child's;
// makeDirectories() relies on this going up and finishDirectories() going down.
void scanDir(size_t node, const std::string& rel, CopyPlan& plan,
             std::map<std::pair<dev_t, ino_t>, size_t>& inodes) {
  const std::string dirRel = rel.empty() ? "." : rel;
  const int fd = plan.m_srcDirs.acquire(node);
  if (fd < 0) {
    plan.m_failures.push_back({dirRel, errnoText("cannot open directory", errno)});
    // The directory is still created and given its mode and times; the flag keeps
    // finishDirectories() from opening the source again for its extended attributes.
    plan.m_dirs[node].m_unlisted = true;
    return;
  }
  std::vector<std::string> names;
  // closedir() closes the descriptor it was given, while fd belongs to the directory table. The
  // listing therefore gets a duplicate of its own.
  const int listFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
  if (!dir) {
    plan.m_failures.push_back({dirRel, errnoText("cannot read directory", errno)});
    // fdopendir() takes the descriptor over only when it succeeds, so after a failure it is still
    // ours to close.
    if (listFd >= 0) ::close(listFd);
    plan.m_srcDirs.release(node);
    return;
  }
  while (struct dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.push_back(entry->d_name);
  }
  ::closedir(dir);
  // readdir() promises no order. Sorting makes the node numbers, and the choice of which hard link
  // counts as the first name, the same on each scan of an unchanged tree.
  std::sort(names.begin(), names.end());
  // Subdirectories wait here until this node is released, so the recursion does not keep one
  // acquired node per level.
  std::vector<std::pair<size_t, std::string>> subdirs;
  for (std::string& name : names) {
    CopyEntry entry;
    entry.m_rel = joinPath(rel, name);
    entry.m_dir = node;
    // A symbolic link is described itself, not its target, and so is never descended into.
    if (::fstatat(fd, name.c_str(), &entry.m_stat, AT_SYMLINK_NOFOLLOW) != 0) {
      plan.m_failures.push_back({entry.m_rel, errnoText("cannot stat", errno)});
      continue;
    }
    if (S_ISDIR(entry.m_stat.st_mode)) {
      // The node is added to both tables and to m_dirs in the same step; a node missing from one
      // of them would shift the indexes of all later ones.
      const size_t child = plan.m_srcDirs.add(node, name);
      plan.m_srcDirs.setIdentity(child, entry.m_stat.st_dev, entry.m_stat.st_ino);
      plan.m_dstDirs.add(node, name);
      plan.m_dirs.push_back({entry.m_rel, entry.m_stat, true, false});
      subdirs.push_back({child, entry.m_rel});
      continue;
    }
    // The name may be moved from only now, after its last use for the path and the stat.
    entry.m_name = std::move(name);
    addEntry(plan, std::move(entry), inodes);
  }
  plan.m_srcDirs.release(node);
  for (const auto& subdir : subdirs) {
    // An interrupt leaves the plan incomplete but consistent: what has been recorded so far is
    // valid.
    if (interruptSignal()) return;
    scanDir(subdir.first, subdir.second, plan, inodes);
  }
}

// xoshiro-style generator for the sample's sizes and contents.
struct SampleRandom {
  // The state advances by a fixed odd step and next() returns a mixed form of it (SplitMix64). Any
  // seed works, 0 included, and equal seeds give equal sequences.
  explicit SampleRandom(u64 seed) : m_state(seed) {}
  u64 next() {
    u64 z = (m_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uses the top 53 bits, as many as a double holds exactly, so the result lies in [0, 1) and
  // never rounds up to 1.
  double unit() { return double(next() >> 11) * 0x1.0p-53; }
  u64 m_state;
};

// Files of one directory come out of the walk together; copying them together would have every
// file task create its copy in the same directory, where creations serialise on the directory's
// lock. Taking one file from each directory in turn spreads them. Returns the new position of
// every file.
std::vector<size_t> interleaveDirectories(std::vector<CopyFile>& files) {
  // With files a1 a2 a3 of one directory and b1 of another, the runs are [0,3) and [3,4), the new
  // order is a1 b1 a2 a3, and the returned positions are 0, 2, 3, 1.
  std::vector<std::pair<size_t, size_t>> runs;  // [begin, end) of each directory's files
  for (size_t i = 0; i < files.size(); ++i) {
    // A run ends wherever the directory changes. If a directory's files are not all adjacent it
    // simply gets several runs, and each file is still moved exactly once.
    if (runs.empty() || files[i].m_dir != files[runs.back().first].m_dir) runs.push_back({i, i});
    runs.back().second = i + 1;
  }
  std::vector<size_t> moved(files.size());
  for (size_t i = 0; i < files.size(); ++i) moved[i] = i;
  // With one directory or none there is nothing to spread, and the positions returned are the
  // unchanged ones.
  if (runs.size() < 2) return moved;
  std::vector<CopyFile> out;
  out.reserve(files.size());
  for (bool more = true; more;) {
    more = false;
    for (auto& run : runs) {
      // This run is used up; the loop ends after a pass in which all of them are.
      if (run.first == run.second) continue;
      // Has to come before the next line, which advances run.first.
      moved[run.first] = out.size();
      out.push_back(std::move(files[run.first++]));
      more = true;
    }
  }
  files.swap(out);
  return moved;
}

// Drops what lies below a directory that was refused or could not be made, then spreads the
// files over their directories.
void prepareFiles(CopyPlan& plan) {
  auto ready = [&](size_t dir) { return plan.m_dirs[dir].m_ready; };
  // Maps a file's old index to its index in files; ~0 marks a file that was dropped.
  std::vector<size_t> kept(plan.m_files.size(), ~size_t(0));
  std::vector<CopyFile> files;
  files.reserve(plan.m_files.size());
  for (size_t i = 0; i < plan.m_files.size(); ++i) {
    if (!ready(plan.m_files[i].m_dir)) {
      plan.m_bytes -= plan.m_files[i].m_size;
      continue;
    }
    kept[i] = files.size();
    files.push_back(std::move(plan.m_files[i]));
  }
  // A file dropped with its directory still has its other names: the first of them in a copied
  // directory is copied in its place, and the rest are linked to that copy.
  std::vector<bool> promoted(plan.m_hardLinks.size());
  for (size_t i = 0; i < plan.m_hardLinks.size(); ++i) {
    const CopyEntry& link = plan.m_hardLinks[i].first;
    // Skips a name whose own directory is not ready, and one whose file is already being copied,
    // under its first name or a promoted one.
    if (!ready(link.m_dir) || kept[plan.m_hardLinks[i].second] != ~size_t(0)) continue;
    // Filling the old slot stops a second promotion. If file 5 was dropped and has three other
    // names, the first of them in a ready directory takes over slot 5, and later ones are linked
    // to it.
    kept[plan.m_hardLinks[i].second] = files.size();
    promoted[i] = true;
    // The size was subtracted when the first name was dropped, so it is added back once for the
    // name that replaces it.
    plan.m_bytes += u64(link.m_stat.st_size);
    files.push_back({link.m_rel, link.m_dir, link.m_name, link.m_copyName, u64(link.m_stat.st_size),
                     link.m_stat.st_dev, link.m_stat.st_ino});
  }
  plan.m_files.swap(files);
  const std::vector<size_t> moved = interleaveDirectories(plan.m_files);
  std::vector<std::pair<CopyEntry, size_t>> hardLinks;
  for (size_t i = 0; i < plan.m_hardLinks.size(); ++i) {
    auto& link = plan.m_hardLinks[i];
    if (!ready(link.first.m_dir) || promoted[i]) continue;
    // Two renumberings are chained: kept leads from the scan's index to the filtered list, moved
    // from there to the interleaved one. kept cannot be ~0 here, because a ready link whose file
    // was dropped has been promoted and is skipped above.
    hardLinks.push_back({std::move(link.first), moved[kept[link.second]]});
  }
  plan.m_hardLinks.swap(hardLinks);
  auto dropUnready = [&](std::vector<CopyEntry>& entries) {
    entries.erase(
        std::remove_if(entries.begin(), entries.end(), [&](const CopyEntry& e) { return !ready(e.m_dir); }),
        entries.end());
  };
  dropUnready(plan.m_links);
  dropUnready(plan.m_specials);
}

// What is at a non-directory's final name: "" when it may be replaced (or is missing), else the
// refusal. A regular file or special file is never put where a symbolic link is.
std::string refusalAt(int dirFd, const std::string& name, const struct stat& source, bool replacesLink) {
  struct stat existing;
  if (::fstatat(dirFd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? "" : errnoText("cannot stat destination", errno);
  // Tested first, so a directory in the way is reported as such whatever the source is.
  if (S_ISDIR(existing.st_mode)) return kRefusedNonDirOverDir;
  // The comparison is by inode, so another hard link to the source is recognised under any name.
  if (sameFile(existing, source)) return kRefusedSameFile;
  if (S_ISLNK(existing.st_mode) && !replacesLink) return kRefusedSymlink;
  return "";
}

// Whether the entry's final name already is the source file itself (a hard-link copy of the source).
bool isSourceItself(CopyPlan& plan, const CopyEntry& entry) {
  const int dirFd = plan.m_dstDirs.acquire(entry.m_dir);
  // The answer just selects the wording of a failure, so an unopenable directory may count as "not
  // the source".
  if (dirFd < 0) return false;
  struct stat existing;
  const bool same = ::fstatat(dirFd, copyName(entry).c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
                    sameFile(existing, entry.m_stat);
  plan.m_dstDirs.release(entry.m_dir);
  return same;
}

// Makes a non-directory under a temporary name with make(dirFd, tmp), gives it its owner and
// times, and renames it into place. An error is the entry's failure; the temporary is removed.
template <class Make>
void placeEntry(CopyPlan& plan, const CopyEntry& entry, bool replacesLink, Make make) {
  // The temporary name is claimed before make() runs, marked as created after it, and released
  // once the temporary has been renamed or unlinked. make() must leave nothing behind when it
  // returns false, as that path does not unlink.
  const int dirFd = plan.m_dstDirs.acquire(entry.m_dir);
  if (dirFd < 0) {
    plan.m_failures.push_back({entry.m_rel, errnoText("cannot open destination directory", errno)});
    return;
  }
  const std::string& name = copyName(entry);
  std::string error = refusalAt(dirFd, name, entry.m_stat, replacesLink);
  if (error.empty()) {
    const std::string tmp = temporaryName(name);
    const int slot = TempRegistry::claim(dirFd, tmp.c_str());
    if (!make(dirFd, tmp, error)) {
      TempRegistry::release(slot);
      plan.m_failures.push_back({entry.m_rel, error});
      plan.m_dstDirs.release(entry.m_dir);
      return;
    }
    TempRegistry::created(slot);
    const struct timespec times[2] = {entry.m_stat.st_atim, entry.m_stat.st_mtim};
    // Only root can generally give files away, so other users keep their own ownership. The first
    // step that fails ends the chain, and the rename stands last so that the final name never
    // shows an entry without its owner and times.
    if (::geteuid() == 0 &&
        ::fchownat(dirFd, tmp.c_str(), entry.m_stat.st_uid, entry.m_stat.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
      error = errnoText("cannot set owner", errno);
    else if (::utimensat(dirFd, tmp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
      error = errnoText("cannot set times", errno);
    else if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0)
      error = errno == EISDIR || errno == ENOTEMPTY ? kRefusedNonDirOverDir
                                                    : errnoText("cannot rename into place", errno);
    // Reached with an error also when refusalAt() refused nothing but the rename itself failed;
    // the temporary still has its own name then.
    if (!error.empty()) ::unlinkat(dirFd, tmp.c_str(), 0);
    TempRegistry::release(slot);
  }
  if (!error.empty()) plan.m_failures.push_back({entry.m_rel, error});
  plan.m_dstDirs.release(entry.m_dir);
}

}  // namespace

// Decides what the destination means. With an existing directory "d", source "a" goes to "d/a",
// while "a/." merges into "d" itself. If "e" is not a directory, the source is to become "e". In
// the merging case dstParent stays empty, and the tests below rely on that.
bool openTarget(const std::string& src, const std::string& dst, CopyTarget& target, std::string& error) {
  target.m_src = src;
  const std::string base = baseName(src);
  // "DIR/." and "DIR/.." (and "." and ".." themselves) name a directory's contents.
  const bool contents = base == "." || base == "..";
  struct stat srcStat, dstStat;
  // A symbolic link given as the source is not followed, so the link itself is copied.
  if (::lstat(src.c_str(), &srcStat) != 0) {
    error = errnoText("cannot stat", src, errno);
    return false;
  }
  target.m_srcIsDir = S_ISDIR(srcStat.st_mode);
  // Here a link is followed: a destination that links to a directory is used as that directory.
  const bool dstIsDir = ::stat(dst.c_str(), &dstStat) == 0 && S_ISDIR(dstStat.st_mode);
  std::string dstParent;
  if (contents && dstIsDir) {
    target.m_dstRoot = dst;
  } else if (dstIsDir) {
    dstParent = dst;
    target.m_dstName = base;
    target.m_dstRoot = joinPath(dst, base);
  } else {
    dstParent = parentOf(dst);
    target.m_dstName = baseName(dst);
    target.m_dstRoot = dst;
  }
  std::string srcReal, dstReal;
  if (!canonical(src, srcReal)) {
    error = errnoText("cannot resolve", src, errno);
    return false;
  }
  // The destination's own name is not followed: a symbolic link there is an entry in the way,
  // refused when the copy reaches it, not a path into the source.
  char parentReal[PATH_MAX];
  if (dstParent.empty() ? !canonical(target.m_dstRoot, dstReal)
                        : !::realpath(dstParent.c_str(), parentReal)) {
    error = errnoText("cannot resolve", dstParent.empty() ? target.m_dstRoot : dstParent, errno);
    return false;
  }
  if (!dstParent.empty()) dstReal = joinPath(parentReal, target.m_dstName);
  // Copying "/a" to "/a/b", with "/a/b" an existing directory, would give "/a/b/a" and is refused.
  if (target.m_srcIsDir && isInside(dstReal, srcReal)) {
    error = "cannot copy '" + src + "' into itself ('" + target.m_dstRoot + "' is inside it)";
    return false;
  }
  // For a directory, equal paths were already caught above, so this concerns the other kinds of
  // source.
  if (srcReal == dstReal) {
    error = "'" + src + "' and '" + target.m_dstRoot + "' are the same file";
    return false;
  }
  if (target.m_srcIsDir) {
    target.m_srcRootFd = ::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat opened;
    // The path may have come to name another directory since the lstat; then the open one does not
    // match and the error is ESTALE.
    if (target.m_srcRootFd < 0 || ::fstat(target.m_srcRootFd, &opened) != 0 || !sameFile(opened, srcStat)) {
      error = errnoText("cannot open directory", src, target.m_srcRootFd < 0 ? errno : ESTALE);
      return false;
    }
  } else {
    target.m_srcName = base;
    target.m_srcRootFd = ::open(parentOf(src).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (target.m_srcRootFd < 0) {
      error = errnoText("cannot open directory", parentOf(src), errno);
      return false;
    }
  }
  // Exactly one of the two descriptors is set: the root when merging into an existing directory,
  // otherwise the parent. makeDirectories() tells its cases apart by this.
  const std::string& dstDir = dstParent.empty() ? dst : dstParent;
  const int fd = ::open(dstDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errnoText("cannot open directory", dstDir, errno);
    return false;
  }
  (dstParent.empty() ? target.m_dstRootFd : target.m_dstParentFd) = fd;
  return true;
}

bool scanTree(CopyTarget& target, CopyPlan& plan, std::string& error) {
  // Kept for the whole scan, so names of one file are matched across directories.
  std::map<std::pair<dev_t, ino_t>, size_t> inodes;
  CopyDir root;
  if (target.m_srcIsDir) {
    if (::fstat(target.m_srcRootFd, &root.m_stat) != 0) {
      error = errnoText("cannot stat", target.m_src, errno);
      return false;
    }
    root.m_rel = ".";
    root.m_copied = true;
    plan.m_dirs.push_back(root);
    plan.m_srcDirs.setRoot(target.m_srcRootFd, root.m_stat.st_dev, root.m_stat.st_ino);
    // The table has the descriptor now; clearing the field leaves it with a single owner.
    target.m_srcRootFd = -1;
    scanDir(0, "", plan, inodes);
    // True even if parts of the tree could not be read; those are in m_failures.
    return true;
  }
  CopyEntry entry;
  if (::fstat(target.m_srcRootFd, &root.m_stat) != 0 ||
      ::fstatat(target.m_srcRootFd, target.m_srcName.c_str(), &entry.m_stat, AT_SYMLINK_NOFOLLOW) != 0) {
    error = errnoText("cannot stat", target.m_src, errno);
    return false;
  }
  // Its m_copied is not set, so finishDirectories() leaves the destination's parent directory as
  // it is.
  plan.m_dirs.push_back(root);  // the parent of the single entry: not copied
  plan.m_srcDirs.setRoot(target.m_srcRootFd, root.m_stat.st_dev, root.m_stat.st_ino);
  target.m_srcRootFd = -1;
  entry.m_rel = entry.m_name = target.m_srcName;
  // Stays empty when the name does not change, which readers take to mean m_name.
  if (target.m_dstName != entry.m_name) entry.m_copyName = target.m_dstName;
  // Within a tree a socket is merely listed in m_sockets, but here it is all there is to copy, so
  // the call fails.
  if (S_ISSOCK(entry.m_stat.st_mode)) {
    error = "'" + target.m_src + "': a socket, which is not copied";
    return false;
  }
  addEntry(plan, std::move(entry), inodes);
  return true;
}

// Makes or adopts the destination directories and marks the usable ones m_ready. That flag decides
// everything later: entries in a directory without it are dropped from the plan.
void makeDirectories(CopyTarget& target, CopyPlan& plan) {
  struct stat st;
  CopyDir& root = plan.m_dirs[0];
  if (!root.m_copied || target.m_dstRootFd >= 0) {
    // The directory the single entry goes into, or an existing one the contents merge into.
    const int fd = root.m_copied ? target.m_dstRootFd : target.m_dstParentFd;
    target.m_dstRootFd = target.m_dstParentFd = -1;
    ::fstat(fd, &st);
    plan.m_dstDirs.setRoot(fd, st.st_dev, st.st_ino);
    root.m_ready = true;
  } else {
    const int parentFd = target.m_dstParentFd;
    target.m_dstParentFd = -1;
    const char* name = target.m_dstName.c_str();
    int fd = -1;
    // Mode 0700 keeps others out while the directory is being filled; finishDirectories() sets the
    // source's mode. EEXIST is no failure, since an existing directory is merged into.
    const bool made = ::mkdirat(parentFd, name, 0700) == 0;
    if (!made && errno != EEXIST) {
      plan.m_failures.push_back({".", errnoText("cannot create directory", target.m_dstRoot, errno)});
    } else if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      plan.m_failures.push_back({".", errnoText("cannot stat", target.m_dstRoot, errno)});
    } else if (!S_ISDIR(st.st_mode)) {
      plan.m_failures.push_back({".", kRefusedDirOverNonDir});
    } else if ((fd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) < 0) {
      plan.m_failures.push_back({".", errnoText("cannot open directory", target.m_dstRoot, errno)});
    } else if (made && !ownerCanWrite(fd, st)) {
      plan.m_failures.push_back({".", errnoText("cannot set mode", target.m_dstRoot, errno)});
      ::close(fd);
    } else {
      plan.m_dstDirs.setRoot(fd, st.st_dev, st.st_ino);
      // Marks directories that were made here and are plain. One that existed before, or that may
      // have inherited a group or ACL, is not marked.
      if (made && plainDirectory(st, parentFd)) plan.m_dstDirs.setMade(0);
      root.m_ready = true;
    }
    ::close(parentFd);
  }
  // Parents have lower indexes, so a parent's m_ready is settled before its children ask for it.
  // After an interrupt the remaining directories stay unready and their files are dropped below.
  for (size_t i = 1; i < plan.m_dirs.size() && !interruptSignal(); ++i) {
    const size_t parent = plan.m_dstDirs.parent(i);
    if (!plan.m_dirs[parent].m_ready) continue;  // below a refused directory: not written
    const int parentFd = plan.m_dstDirs.acquire(parent);
    if (parentFd < 0) {
      plan.m_failures.push_back({plan.m_dirs[i].m_rel, errnoText("cannot open directory", errno)});
      // The directory stays unready, so everything below it is skipped without further reports.
      continue;
    }
    const char* name = plan.m_dstDirs.name(i).c_str();
    const bool made = ::mkdirat(parentFd, name, 0700) == 0;
    if (!made && errno != EEXIST) {
      plan.m_failures.push_back({plan.m_dirs[i].m_rel, errnoText("cannot create directory", errno)});
    } else if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      plan.m_failures.push_back({plan.m_dirs[i].m_rel, errnoText("cannot stat", errno)});
    } else if (!S_ISDIR(st.st_mode)) {
      plan.m_failures.push_back({plan.m_dirs[i].m_rel, kRefusedDirOverNonDir});
    } else {
      // Records the directory now at this name, whether made or found.
      plan.m_dstDirs.setIdentity(i, st.st_dev, st.st_ino);
      int fd = -1;
      // The directory is opened only if the umask took some of the owner's bits, which spares the
      // usual case an open.
      if (made && (st.st_mode & S_IRWXU) != S_IRWXU &&
          ((fd = plan.m_dstDirs.acquire(i)) < 0 || !ownerCanWrite(fd, st))) {
        plan.m_failures.push_back({plan.m_dirs[i].m_rel, errnoText("cannot set mode", errno)});
      } else {
        // A parent marked as made is new and got no default ACL, so it has none to pass on; -1
        // saves asking for the attribute again.
        if (made && plainDirectory(st, plan.m_dstDirs.made(parent) ? -1 : parentFd))
          plan.m_dstDirs.setMade(i);
        plan.m_dirs[i].m_ready = true;
      }
      if (fd >= 0) plan.m_dstDirs.release(i);
    }
    plan.m_dstDirs.release(parent);
  }
  // Must wait until every m_ready is final. It reorders m_files, so indexes into the list taken
  // before are void.
  prepareFiles(plan);
}

void makeLinks(CopyPlan& plan) {
  for (const CopyEntry& link : plan.m_links) {
    if (interruptSignal()) return;
    const int srcDirFd = plan.m_srcDirs.acquire(link.m_dir);
    // readlinkat() cuts a long target short without an error, so the buffer has one byte to spare.
    // For a recorded size of 5 it holds 6: a result of 5 is the whole target, a result of 6 means
    // the link has grown.
    std::string target(size_t(link.m_stat.st_size) + 1, '\0');
    const ssize_t n =
        srcDirFd < 0 ? -1 : ::readlinkat(srcDirFd, link.m_name.c_str(), &target[0], target.size());
    // Saved at once, since release() may change errno.
    const int err = errno;
    if (srcDirFd >= 0) plan.m_srcDirs.release(link.m_dir);
    if (n < 0 || size_t(n) >= target.size()) {
      plan.m_failures.push_back(
          {link.m_rel, n < 0 ? errnoText("cannot read link", err) : "link changed while read"});
      continue;
    }
    target.resize(size_t(n));
    // An existing link in its place is replaced, as `cp -a` replaces it.
    placeEntry(plan, link, true, [&](int dirFd, const std::string& tmp, std::string& error) {
      if (::symlinkat(target.c_str(), dirFd, tmp.c_str()) == 0) return true;
      error = errnoText("cannot create link", errno);
      return false;
    });
  }
  for (const CopyEntry& special : plan.m_specials) {
    if (interruptSignal()) return;
    placeEntry(plan, special, false, [&](int dirFd, const std::string& tmp, std::string& error) {
      // The mode exactly as the source's: the umask is set aside for the one call.
      const mode_t mask = ::umask(0);
      // The device number matters for character and block devices; for a FIFO it is ignored.
      const int rc =
          ::mknodat(dirFd, tmp.c_str(), special.m_stat.st_mode & (S_IFMT | 07777), special.m_stat.st_rdev);
      const int err = errno;
      ::umask(mask);
      if (rc == 0) return true;
      error = errnoText("cannot create special file", err);
      return false;
    });
  }
}

// done must be indexed like m_files as makeDirectories() left it, since link.second refers to that
// order.
void makeHardLinks(CopyPlan& plan, const std::vector<unsigned char>& done) {
  for (const auto& link : plan.m_hardLinks) {
    const CopyEntry& entry = link.first;
    const CopyFile& file = plan.m_files[link.second];
    if (!done[link.second]) {
      // After an interrupt, files not copied are expected and their links are not reported one by
      // one.
      if (!interruptSignal())
        plan.m_failures.push_back(
            {entry.m_rel, isSourceItself(plan, entry)
                              ? kRefusedSameFile
                              : "not linked: '" + file.m_rel + "', the file it names, failed"});
      continue;
    }
    const int fileDirFd = plan.m_dstDirs.acquire(file.m_dir);
    if (fileDirFd < 0) {
      plan.m_failures.push_back({entry.m_rel, errnoText("cannot open destination directory", errno)});
      continue;
    }
    const std::string& fileName = file.m_copyName.empty() ? file.m_name : file.m_copyName;
    struct stat copy, existing;
    if (::fstatat(fileDirFd, fileName.c_str(), &copy, AT_SYMLINK_NOFOLLOW) != 0) {
      plan.m_failures.push_back(
          {entry.m_rel, errnoText("cannot stat the copy of '" + file.m_rel + "'", errno)});
    } else {
      const int dirFd = plan.m_dstDirs.acquire(entry.m_dir);
      // Leaves an existing link alone. Renaming a temporary over another link to the same inode
      // succeeds without doing anything, so the temporary would stay behind.
      if (dirFd >= 0 && ::fstatat(dirFd, entry.m_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
          sameFile(existing, copy)) {
        plan.m_dstDirs.release(entry.m_dir);  // linked already, by an earlier run
      } else {
        // placeEntry() acquires the directory itself and reports the failure if it cannot be
        // opened. The file's own directory stays acquired, because the lambda links from its
        // descriptor.
        if (dirFd >= 0) plan.m_dstDirs.release(entry.m_dir);
        placeEntry(plan, entry, false, [&](int linkDirFd, const std::string& tmp, std::string& error) {
          if (::linkat(fileDirFd, fileName.c_str(), linkDirFd, tmp.c_str(), 0) == 0) return true;
          error = errnoText("cannot link", errno);
          return false;
        });
      }
    }
    plan.m_dstDirs.release(file.m_dir);
  }
}

void finishDirectories(CopyPlan& plan) {
  const bool root = ::geteuid() == 0;
  // Children come before their parents: once a parent has its final mode, which may lack search
  // permission, its children might no longer be reachable. The test lowers i after comparing, so
  // index 0 is handled and the unsigned counter does not wrap.
  for (size_t i = plan.m_dirs.size(); i-- > 0;) {
    const CopyDir& dir = plan.m_dirs[i];
    if (!dir.m_copied || !dir.m_ready) continue;
    const int fd = plan.m_dstDirs.acquire(i);
    if (fd < 0) {
      plan.m_failures.push_back({dir.m_rel, errnoText("cannot open directory", errno)});
      continue;
    }
    std::string error;
    const struct timespec times[2] = {dir.m_stat.st_atim, dir.m_stat.st_mtim};
    if (root && ::fchown(fd, dir.m_stat.st_uid, dir.m_stat.st_gid) != 0) {
      error = errnoText("cannot set owner", errno);
    } else if (::fchmod(fd, dir.m_stat.st_mode & 07777) != 0) {
      error = errnoText("cannot set mode", errno);
    } else {
      // Attributes follow the mode because a later chmod would alter the mask of an access ACL
      // just copied.
      const int srcFd = dir.m_unlisted ? -1 : plan.m_srcDirs.acquire(i);
      if (srcFd < 0 && !dir.m_unlisted)
        error = errnoText("cannot open source directory", errno);
      else if (srcFd >= 0 && copyExtendedAttributes(srcFd, fd, !plan.m_dstDirs.made(i), error))
        error.clear();
      if (srcFd >= 0) plan.m_srcDirs.release(i);
      // Times are set after the attributes, and the sync comes last so that it covers all the
      // metadata set here.
      if (error.empty() && ::futimens(fd, times) != 0) error = errnoText("cannot set times", errno);
      if (error.empty() && plan.m_sync && ::fsync(fd) != 0) error = errnoText("cannot sync", errno);
    }
    if (!error.empty()) plan.m_failures.push_back({dir.m_rel, error});
    plan.m_dstDirs.release(i);
  }
}

// Creates a tree of files with pseudo-random contents and returns the bytes written. On failure
// error is set and the result covers what was written until then. m_filesPerDir must not be 0, as
// it is a divisor.
u64 generateSample(const std::string& root, const SampleShape& shape, std::string& error) {
  SampleRandom random(shape.m_seed);
  // Sizes skewed towards small files (log-uniform of a cubed draw), one file of the largest
  // size, then scaled towards the total.
  std::vector<double> sizes(shape.m_files);
  const double ratio = double(shape.m_maxSize) / double(shape.m_minSize);
  for (double& size : sizes) {
    const double u = random.unit();
    // Cubing the draw favours small sizes. With sizes from 1 KiB to 1 MiB, a draw of 0.5 gives
    // 1024 to the power 0.125, or about 2.4 KiB.
    size = double(shape.m_minSize) * std::pow(ratio, u * u * u);
  }
  if (!sizes.empty()) sizes[0] = double(shape.m_maxSize);
  // Clamping sizes to their limits makes a single scaling miss the total, so up to eight rounds
  // bring it closer. A total of 0 leaves the sizes as drawn.
  for (int round = 0; shape.m_totalBytes && round < 8 && sizes.size() > 1; ++round) {
    double rest = 0;
    for (size_t i = 1; i < sizes.size(); ++i) rest += sizes[i];
    const double want = double(shape.m_totalBytes) - sizes[0];
    // If the first file alone reaches the total, the others keep their drawn sizes.
    if (want <= 0 || rest <= 0) break;
    // With a total of 100, a first file of 40 and 30 in the rest, 60 are wanted and the rest is
    // doubled.
    const double factor = want / rest;
    for (size_t i = 1; i < sizes.size(); ++i)
      sizes[i] = std::min(double(shape.m_maxSize), std::max(double(shape.m_minSize), sizes[i] * factor));
  }
  // The root must not exist yet: EEXIST is an error here, so a sample is never mixed into an
  // existing directory.
  if (::mkdir(root.c_str(), 0755) != 0) {
    error = errnoText("cannot create", root, errno);
    return 0;
  }
  std::unique_ptr<u64[]> buffer(new u64[(1 << 20) / sizeof(u64)]);
  u64 written = 0;
  std::string dir;
  for (u32 i = 0; i < shape.m_files; ++i) {
    if (i % shape.m_filesPerDir == 0) {
      // With 100 files per directory, file 1250 belongs to directory 12 and is put in
      // "group1/dir12".
      const u32 d = i / shape.m_filesPerDir;
      // Two levels: every tenth directory starts a new group.
      const std::string group = joinPath(root, "group" + std::to_string(d / 10));
      if (d % 10 == 0 && ::mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) {
        error = errnoText("cannot create", group, errno);
        return written;
      }
      dir = joinPath(group, "dir" + std::to_string(d));
      if (::mkdir(dir.c_str(), 0750) != 0) {
        error = errnoText("cannot create", dir, errno);
        return written;
      }
    }
    const std::string path = joinPath(dir, "file" + std::to_string(i) + ".bin");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, i % 7 == 0 ? 0600 : 0644);
    if (fd < 0) {
      error = errnoText("cannot create", path, errno);
      return written;
    }
    u64 left = u64(sizes[i]);
    while (left > 0) {
      const u64 chunk = std::min<u64>(left, 1 << 20);
      // Rounds up to whole words: a chunk of 10 bytes fills two words and writes the first 10
      // bytes. A full chunk of 1 MiB needs exactly the buffer's 131072 words.
      for (u64 w = 0; w < (chunk + 7) / 8; ++w) buffer[w] = random.next();
      if (::write(fd, buffer.get(), chunk) != ssize_t(chunk)) {
        error = errnoText("cannot write", path, errno);
        ::close(fd);
        return written;
      }
      left -= chunk;
      written += chunk;
    }
    ::close(fd);
  }
  return written;
}

// FTW_DEPTH visits a directory after its contents, so it is empty when its turn comes. FTW_PHYS
// keeps the walk from following symbolic links, so a link is removed and its target left alone.
void removeTree(const std::string& root) {
  ::nftw(
      root.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) -> int {
        ::remove(path);
        // Zero continues the walk even if this entry could not be removed; failures are not
        // reported.
        return 0;
      },
      64, FTW_DEPTH | FTW_PHYS);
}
