#include "CopyTree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

std::string errnoText(const std::string& what, const std::string& path, int err) {
  return what + " '" + path + "': " + std::strerror(err);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The canonical path of a file that may not exist yet: its parent resolved, then its name.
bool canonical(const std::string& path, std::string& out) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer)) {
    out = buffer;
    return true;
  }
  if (!::realpath(parentOf(path).c_str(), buffer)) return false;
  out = joinPath(buffer, baseName(path));
  return true;
}

bool isInside(const std::string& inner, const std::string& outer) {
  if (inner == outer) return true;
  const std::string prefix = outer == "/" ? outer : outer + "/";
  return inner.compare(0, prefix.size(), prefix) == 0;
}

void setMetadata(const CopyEntry& entry, std::vector<CopyFailure>& failures, bool link) {
  const int flags = link ? AT_SYMLINK_NOFOLLOW : 0;
  if (::geteuid() == 0 &&
      ::fchownat(AT_FDCWD, entry.m_dst.c_str(), entry.m_stat.st_uid, entry.m_stat.st_gid, flags) != 0)
    failures.push_back({entry.m_rel, errnoText("cannot set owner of", entry.m_dst, errno)});
  if (!link && ::chmod(entry.m_dst.c_str(), entry.m_stat.st_mode & 07777) != 0)
    failures.push_back({entry.m_rel, errnoText("cannot set mode of", entry.m_dst, errno)});
  const struct timespec times[2] = {entry.m_stat.st_atim, entry.m_stat.st_mtim};
  if (::utimensat(AT_FDCWD, entry.m_dst.c_str(), times, flags) != 0)
    failures.push_back({entry.m_rel, errnoText("cannot set times of", entry.m_dst, errno)});
}

void scanDir(const std::string& rel, const std::string& src, const std::string& dst, CopyPlan& plan) {
  DIR* dir = ::opendir(src.c_str());
  if (!dir) {
    plan.m_failures.push_back({rel, errnoText("cannot read directory", src, errno)});
    return;
  }
  std::vector<std::string> names;
  while (struct dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    names.push_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    CopyEntry entry{joinPath(rel, name), joinPath(src, name), joinPath(dst, name), {}};
    if (::lstat(entry.m_src.c_str(), &entry.m_stat) != 0) {
      plan.m_failures.push_back({entry.m_rel, errnoText("cannot stat", entry.m_src, errno)});
    } else if (S_ISDIR(entry.m_stat.st_mode)) {
      plan.m_dirs.push_back(entry);
      scanDir(entry.m_rel, entry.m_src, entry.m_dst, plan);
    } else if (S_ISREG(entry.m_stat.st_mode)) {
      if (entry.m_stat.st_nlink > 1) {
        const auto key = std::make_pair(entry.m_stat.st_dev, entry.m_stat.st_ino);
        const auto found = plan.m_inodes.find(key);
        if (found != plan.m_inodes.end()) {
          plan.m_hardLinks.push_back({entry, found->second.first});
          continue;
        }
        plan.m_inodes[key] = {entry.m_rel, entry.m_dst};
      }
      plan.m_files.push_back({entry.m_rel, entry.m_src, entry.m_dst, u64(entry.m_stat.st_size)});
      plan.m_bytes += u64(entry.m_stat.st_size);
    } else if (S_ISLNK(entry.m_stat.st_mode)) {
      plan.m_links.push_back(entry);
    } else {
      plan.m_failures.push_back({entry.m_rel, "unsupported file type (device, fifo or socket)"});
    }
  }
}

// xoshiro-style generator for the sample's sizes and contents.
struct SampleRandom {
  explicit SampleRandom(u64 seed) : m_state(seed) {}
  u64 next() {
    u64 z = (m_state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double unit() { return double(next() >> 11) * 0x1.0p-53; }
  u64 m_state;
};

// Files of one directory come out of the walk together; copying them together would have every
// file task create its copy in the same directory, where creations serialise on the directory's
// lock. Taking one file from each directory in turn spreads them.
void interleaveDirectories(std::vector<CopyFile>& files) {
  std::vector<std::pair<size_t, size_t>> runs;  // [begin, end) of each directory's files
  for (size_t i = 0; i < files.size(); ++i) {
    if (runs.empty() || parentOf(files[i].m_dst) != parentOf(files[runs.back().first].m_dst))
      runs.push_back({i, i});
    runs.back().second = i + 1;
  }
  if (runs.size() < 2) return;
  std::vector<CopyFile> out;
  out.reserve(files.size());
  for (bool more = true; more;) {
    more = false;
    for (auto& run : runs) {
      if (run.first == run.second) continue;
      out.push_back(std::move(files[run.first++]));
      more = true;
    }
  }
  files.swap(out);
}

}  // namespace

bool resolvePaths(const std::string& src, const std::string& dst, std::string& dstRoot, std::string& error) {
  struct stat srcStat, dstStat;
  if (::lstat(src.c_str(), &srcStat) != 0) {
    error = errnoText("cannot stat", src, errno);
    return false;
  }
  dstRoot = dst;
  if (::stat(dst.c_str(), &dstStat) == 0 && S_ISDIR(dstStat.st_mode)) dstRoot = joinPath(dst, baseName(src));
  std::string srcReal, dstReal;
  if (!canonical(src, srcReal)) {
    error = errnoText("cannot resolve", src, errno);
    return false;
  }
  if (!canonical(dstRoot, dstReal)) {
    error = errnoText("cannot resolve", dstRoot, errno);
    return false;
  }
  if (S_ISDIR(srcStat.st_mode) && isInside(dstReal, srcReal)) {
    error = "cannot copy '" + src + "' into itself ('" + dstRoot + "' is inside it)";
    return false;
  }
  if (srcReal == dstReal) {
    error = "'" + src + "' and '" + dstRoot + "' are the same file";
    return false;
  }
  return true;
}

bool scanTree(const std::string& src, const std::string& dstRoot, CopyPlan& plan, std::string& error) {
  CopyEntry root{baseName(src), src, dstRoot, {}};
  if (::lstat(src.c_str(), &root.m_stat) != 0) {
    error = errnoText("cannot stat", src, errno);
    return false;
  }
  if (S_ISDIR(root.m_stat.st_mode)) {
    root.m_rel = ".";
    plan.m_dirs.push_back(root);
    scanDir("", src, dstRoot, plan);
    interleaveDirectories(plan.m_files);
  } else if (S_ISREG(root.m_stat.st_mode)) {
    plan.m_files.push_back({root.m_rel, root.m_src, root.m_dst, u64(root.m_stat.st_size)});
    plan.m_bytes += u64(root.m_stat.st_size);
  } else if (S_ISLNK(root.m_stat.st_mode)) {
    plan.m_links.push_back(root);
  } else {
    error = "'" + src + "': unsupported file type";
    return false;
  }
  return true;
}

void makeDirectories(CopyPlan& plan) {
  for (const CopyEntry& dir : plan.m_dirs) {
    if (::mkdir(dir.m_dst.c_str(), 0700) == 0) continue;
    const int err = errno;
    struct stat existing;
    if (err == EEXIST && ::stat(dir.m_dst.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) continue;
    plan.m_failures.push_back(
        {dir.m_rel, errnoText("cannot create directory", dir.m_dst, err == EEXIST ? ENOTDIR : err)});
  }
}

void makeLinks(CopyPlan& plan) {
  for (const CopyEntry& link : plan.m_links) {
    std::string target(size_t(link.m_stat.st_size) + 1, '\0');
    const ssize_t n = ::readlink(link.m_src.c_str(), &target[0], target.size());
    if (n < 0) {
      plan.m_failures.push_back({link.m_rel, errnoText("cannot read link", link.m_src, errno)});
      continue;
    }
    target.resize(size_t(n));
    ::unlink(link.m_dst.c_str());
    if (::symlink(target.c_str(), link.m_dst.c_str()) != 0) {
      plan.m_failures.push_back({link.m_rel, errnoText("cannot create link", link.m_dst, errno)});
      continue;
    }
    setMetadata(link, plan.m_failures, true);
  }
}

void makeHardLinks(CopyPlan& plan, const std::vector<CopyFailure>& failed) {
  std::map<std::string, std::string> copies;  // rel -> dst of every listed file with more names
  for (const auto& inode : plan.m_inodes) copies[inode.second.first] = inode.second.second;
  for (const CopyFailure& failure : failed) copies.erase(failure.m_rel);
  for (const auto& link : plan.m_hardLinks) {
    const CopyEntry& entry = link.first;
    const auto copy = copies.find(link.second);
    if (copy == copies.end()) {
      plan.m_failures.push_back(
          {entry.m_rel, "not linked: '" + link.second + "', the file it names, failed"});
      continue;
    }
    ::unlink(entry.m_dst.c_str());
    if (::link(copy->second.c_str(), entry.m_dst.c_str()) != 0)
      plan.m_failures.push_back({entry.m_rel, errnoText("cannot link", entry.m_dst, errno)});
  }
}

void finishDirectories(CopyPlan& plan) {
  for (auto it = plan.m_dirs.rbegin(); it != plan.m_dirs.rend(); ++it)
    setMetadata(*it, plan.m_failures, false);
}

u64 generateSample(const std::string& root, const SampleShape& shape, std::string& error) {
  SampleRandom random(shape.m_seed);
  // Sizes skewed towards small files (log-uniform of a cubed draw), one file of the largest
  // size, then scaled towards the total.
  std::vector<double> sizes(shape.m_files);
  const double ratio = double(shape.m_maxSize) / double(shape.m_minSize);
  for (double& size : sizes) {
    const double u = random.unit();
    size = double(shape.m_minSize) * std::pow(ratio, u * u * u);
  }
  if (!sizes.empty()) sizes[0] = double(shape.m_maxSize);
  for (int round = 0; shape.m_totalBytes && round < 8 && sizes.size() > 1; ++round) {
    double rest = 0;
    for (size_t i = 1; i < sizes.size(); ++i) rest += sizes[i];
    const double want = double(shape.m_totalBytes) - sizes[0];
    if (want <= 0 || rest <= 0) break;
    const double factor = want / rest;
    for (size_t i = 1; i < sizes.size(); ++i)
      sizes[i] = std::min(double(shape.m_maxSize), std::max(double(shape.m_minSize), sizes[i] * factor));
  }
  if (::mkdir(root.c_str(), 0755) != 0) {
    error = errnoText("cannot create", root, errno);
    return 0;
  }
  std::unique_ptr<u64[]> buffer(new u64[(1 << 20) / sizeof(u64)]);
  u64 written = 0;
  std::string dir;
  for (u32 i = 0; i < shape.m_files; ++i) {
    if (i % shape.m_filesPerDir == 0) {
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

void removeTree(const std::string& root) {
  ::nftw(
      root.c_str(),
      [](const char* path, const struct stat*, int, struct FTW*) -> int {
        ::remove(path);
        return 0;
      },
      64, FTW_DEPTH | FTW_PHYS);
}
