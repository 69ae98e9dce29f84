// CopyTree: the directory side of a copy, on the calling (ordinary) thread.
//  - scan(): walks the source (a file or a directory tree) and lists what to copy: directories,
//    symbolic links, regular files (for the CopyEngine) and special files it cannot copy.
//  - makeDirectories()/makeLinks(): creates the copy's directories (private until finished) and
//    its symbolic links; finishDirectories() then gives directories their mode, owner and times,
//    deepest first, as `cp -a` does.
//  - generateSample(): writes a tree of random files from a fixed seed (the demo and benchmarks).
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CopyEngine.h"

struct CopyEntry {
  std::string m_rel;
  std::string m_src;
  std::string m_dst;
  struct stat m_stat;
};

struct CopyPlan {
  std::vector<CopyEntry> m_dirs;   // parents before children
  std::vector<CopyEntry> m_links;  // symbolic links
  std::vector<CopyFile> m_files;   // regular files
  // Further names of a regular file already listed (hard links): {its own entry, the listed
  // file's rel}. Made as links to that file's copy once it is copied.
  std::vector<std::pair<CopyEntry, std::string>> m_hardLinks;
  std::vector<CopyFailure> m_failures;  // what could not be scanned or is of an unsupported type
  u64 m_bytes = 0;
  std::map<std::pair<dev_t, ino_t>, std::pair<std::string, std::string>> m_inodes;  // -> {rel, dst}
};

// Resolves SRC and DST as `cp -a SRC DST` does (an existing directory DST receives SRC's last
// component) and refuses a missing source or a destination inside the source. False with a
// message in error when the copy cannot start.
bool resolvePaths(const std::string& src, const std::string& dst, std::string& dstRoot, std::string& error);

bool scanTree(const std::string& src, const std::string& dstRoot, CopyPlan& plan, std::string& error);
void makeDirectories(CopyPlan& plan);
void makeLinks(CopyPlan& plan);
// Links the further names of copied files; a name whose file failed fails too. failed lists the
// rel of every file that failed.
void makeHardLinks(CopyPlan& plan, const std::vector<CopyFailure>& failed);
void finishDirectories(CopyPlan& plan);

struct SampleShape {
  u32 m_files = 2000;
  u64 m_minSize = 1ULL << 10;
  u64 m_maxSize = 64ULL << 20;
  u64 m_totalBytes = 512ULL << 20;  // 0: no scaling to a total
  u32 m_filesPerDir = 100;
  u64 m_seed = 20261223;
};

// Writes the sample tree under root (which must not exist yet). Returns the bytes written, or
// sets error.
u64 generateSample(const std::string& root, const SampleShape& shape, std::string& error);

// Removes a tree (the demo's temporary directory).
void removeTree(const std::string& root);
