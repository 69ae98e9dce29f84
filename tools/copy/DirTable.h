// DirTable: descriptors of the directories of one side of a copy (the source or the destination),
// opened relative to their parent's descriptor from a root, never through a symbolic link.
//  - Each directory is a node {parent, name, device and inode}; node 0 is the root, whose
//    descriptor the caller opens and which stays open.
//  - acquire() returns the node's descriptor, opening it (and any closed ancestor) with
//    openat(parent, name, O_DIRECTORY | O_NOFOLLOW) and checking that it is still the directory
//    recorded; release() gives it back. Idle descriptors stay open, and the least recently used
//    are closed once more than the budget are open, so a tree of any size fits RLIMIT_NOFILE.
// Threads: any; one mutex guards the table (held while a closed directory is reopened, which is
// rare: the budget normally holds every directory the files in flight need). Once pinAll() has
// opened every directory, nothing changes and no lock is taken.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "Defs.h"

class DirTable {
 public:
  static constexpr int kNoDirectory = -1;

  DirTable() = default;
  ~DirTable();
  DirTable(const DirTable&) = delete;
  DirTable& operator=(const DirTable&) = delete;

  // Node 0: an open directory descriptor the table takes over.
  void setRoot(int fd, dev_t dev, ino_t ino);
  // A child of parent; its device and inode once known (a destination directory: once made).
  size_t add(size_t parent, const std::string& name);
  void setIdentity(size_t node, dev_t dev, ino_t ino);
  void setBudget(size_t openMax) { m_budget = openMax; }

  // The node's descriptor, or -1 with errno: EMFILE/ENFILE when descriptors ran out (wait and
  // retry), ESTALE when the directory found is not the one recorded, else openat's error.
  int acquire(size_t node);
  void release(size_t node);
  // Closes every idle descriptor but the root's (after EMFILE, before waiting).
  void closeIdle();
  // Opens every directory marked in used when the budget holds them all; from then on (once the
  // table is complete, before the copy starts, and for those directories only) acquire() and
  // release() take no lock. False when they do not all fit or one cannot be opened.
  bool pinAll(const std::vector<bool>& used);

  // A destination directory this run made (empty when made), in which a new file gets the
  // process's owner and its mode less the umask (no set-group-ID bit, no default ACL): what is
  // in it came from this run, unless someone else writes there meanwhile. Set before the copy
  // starts.
  void setMade(size_t node) { m_nodes[node].m_made = true; }
  bool made(size_t node) const { return m_nodes[node].m_made; }

  const std::string& name(size_t node) const { return m_nodes[node].m_name; }
  size_t parent(size_t node) const { return m_nodes[node].m_parent; }

 private:
  struct Node {
    size_t m_parent = 0;
    std::string m_name;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
    bool m_known = false;
    bool m_made = false;
    int m_fd = -1;
    u32 m_refs = 0;
    long m_prevIdle = -1;  // links of the idle list, most recently released at the back
    long m_nextIdle = -1;
  };
  int acquireLocked(size_t node);
  void releaseLocked(size_t node);
  void unlinkIdle(size_t node);
  void trimLocked(size_t keep);

  std::mutex m_mutex;
  std::vector<Node> m_nodes;
  long m_idleHead = -1;
  long m_idleTail = -1;
  size_t m_open = 0;
  size_t m_budget = 1024;
  bool m_pinned = false;  // written before the threads that read it start
};
