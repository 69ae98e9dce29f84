// CopyTree: the directory side of a copy, on the calling (ordinary) thread.
//  - openTarget(): resolves SRC and DST as `cp -a SRC DST` does and opens the source root and the
//    directory the copy goes into; the only steps that follow the paths the user gave.
//  - scanTree(): walks the source relative to directory descriptors (never following a link) and
//    lists what to copy: directories, symbolic links, regular files (for the CopyEngine), FIFOs
//    and device nodes; sockets are noted and skipped.
//  - makeDirectories()/makeLinks(): creates the copy's directories (private until finished), its
//    symbolic links and special files, each relative to its parent's descriptor; an entry in the
//    way is refused and left as it is, and nothing below a refused directory is written.
//    finishDirectories() then gives directories their mode, owner, attributes and times, deepest
//    first, once their contents are in place, as `cp -a` does.
//  - generateSample(): writes a tree of random files from a fixed seed (the demo and benchmarks).
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "CopyEngine.h"
#include "DirTable.h"

// A non-directory entry: its directory (node of the DirTables) and name there.
struct CopyEntry {
  std::string m_rel;
  size_t m_dir = 0;
  std::string m_name;
  std::string m_copyName;  // the copy's name when it differs (a single entry copied to a new name)
  struct stat m_stat;
};

struct CopyDir {
  std::string m_rel;
  struct stat m_stat;
  bool m_copied = false;    // a directory of the copy (not the parent of a single entry)
  bool m_ready = false;     // made or merged in the destination
  bool m_unlisted = false;  // the scan could not open it (reported then): its attributes are not read
};

struct CopyTarget {
  std::string m_src;      // as given
  std::string m_dstRoot;  // the copy's root, for the report
  bool m_srcIsDir = false;
  int m_srcRootFd = -1;    // the source directory, or the parent of a single entry
  std::string m_srcName;   // a single entry's name in it
  int m_dstParentFd = -1;  // where the copy's root is made, or -1 when m_dstRootFd is given
  std::string m_dstName;
  int m_dstRootFd = -1;  // an existing directory the source's contents merge into
};

struct CopyPlan {
  std::vector<CopyDir> m_dirs;  // node i of both tables; parents before children
  DirTable m_srcDirs;
  DirTable m_dstDirs;
  std::vector<CopyEntry> m_links;     // symbolic links
  std::vector<CopyEntry> m_specials;  // FIFOs and device nodes
  std::vector<CopyFile> m_files;      // regular files
  // Further names of a regular file already listed (hard links): {its own entry, the index of the
  // listed file}. Made as links to that file's copy once it is in place.
  std::vector<std::pair<CopyEntry, size_t>> m_hardLinks;
  std::vector<CopyFailure> m_failures;  // what could not be scanned, made or was refused
  std::vector<std::string> m_sockets;   // skipped
  u64 m_bytes = 0;
  bool m_sync = false;  // fsync each directory once complete
};

// False with a one-line message in error when the copy cannot start (a missing source, a
// destination inside the source).
bool openTarget(const std::string& src, const std::string& dst, CopyTarget& target, std::string& error);

bool scanTree(CopyTarget& target, CopyPlan& plan, std::string& error);
void makeDirectories(CopyTarget& target, CopyPlan& plan);
void makeLinks(CopyPlan& plan);
// Links the further names of copied files; a name whose file is not in place fails too. done
// flags, per file, those in place.
void makeHardLinks(CopyPlan& plan, const std::vector<unsigned char>& done);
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
