/*
 * Reaches directories one openat() at a time and bounds how many stay open, with a reference count
 * per node and a list of idle nodes. A node is closed (m_fd is -1), in use (m_refs above 0) or
 * idle (open, m_refs 0, linked between m_idleHead and m_idleTail). acquireLocked() takes a node
 * out of the idle list or opens it, releaseLocked() puts it back at the tail, and trimLocked()
 * closes from the head. The methods ending in Locked need m_mutex held, and a successful acquire
 * has to be paired with one release.
 */
#include "DirTable.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

DirTable::~DirTable() {
  for (Node& node : m_nodes)
    if (node.m_fd >= 0) ::close(node.m_fd);
}

void DirTable::setRoot(int fd, dev_t dev, ino_t ino) {
  if (m_nodes.empty()) m_nodes.emplace_back();
  Node& root = m_nodes[0];
  root.m_fd = fd;
  root.m_dev = dev;
  root.m_ino = ino;
  root.m_known = true;
  root.m_refs = 1;  // never idle, never closed
  ++m_open;
}

size_t DirTable::add(size_t parent, const std::string& name) {
  if (m_nodes.empty()) m_nodes.emplace_back();
  Node node;
  node.m_parent = parent;
  node.m_name = name;
  m_nodes.push_back(std::move(node));
  return m_nodes.size() - 1;
}

void DirTable::setIdentity(size_t node, dev_t dev, ino_t ino) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_nodes[node].m_dev = dev;
  m_nodes[node].m_ino = ino;
  m_nodes[node].m_known = true;
}

int DirTable::acquire(size_t node) {
  if (m_pinned) return m_nodes[node].m_fd;
  std::lock_guard<std::mutex> lock(m_mutex);
  return acquireLocked(node);
}

void DirTable::release(size_t node) {
  if (m_pinned) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  releaseLocked(node);
}

void DirTable::closeIdle() {
  if (m_pinned) return;
  std::lock_guard<std::mutex> lock(m_mutex);
  trimLocked(0);
}

bool DirTable::pinAll(const std::vector<bool>& used) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_nodes.size() > m_budget || used.size() != m_nodes.size()) return false;
  for (size_t i = 0; i < m_nodes.size(); ++i) {
    if (!used[i]) continue;
    if (acquireLocked(i) < 0) return false;
    releaseLocked(i);
  }
  m_pinned = true;
  return true;
}

int DirTable::acquireLocked(size_t index) {
  Node& node = m_nodes[index];
  if (node.m_fd >= 0) {
    // Out of the idle list from the first reference on, so that trimLocked() cannot close a
    // descriptor in use.
    if (node.m_refs++ == 0) unlinkIdle(index);
    return node.m_fd;
  }
  if (index == 0) {  // the root was never set (refused)
    errno = EBADF;
    return -1;
  }
  // The reference on the parent keeps the trimLocked(0) below from closing parentFd before the
  // second openat().
  const int parentFd = acquireLocked(node.m_parent);
  if (parentFd < 0) return -1;
  int fd = ::openat(parentFd, node.m_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE) && m_idleHead >= 0) {
    trimLocked(0);
    fd = ::openat(parentFd, node.m_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  // Releasing the parent may close descriptors and change errno, so openat()'s error is kept
  // across it.
  const int err = errno;
  releaseLocked(node.m_parent);
  if (fd < 0) {
    errno = err;
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || (node.m_known && (st.st_dev != node.m_dev || st.st_ino != node.m_ino))) {
    ::close(fd);
    errno = ESTALE;
    return -1;
  }
  node.m_fd = fd;
  node.m_refs = 1;
  ++m_open;
  // The new node has a reference and is not in the list, so it survives this trim. With every open
  // node in use nothing is closed, and m_open stays above the budget until a release.
  if (m_open > m_budget) trimLocked(m_budget);
  return fd;
}

void DirTable::releaseLocked(size_t index) {
  Node& node = m_nodes[index];
  if (--node.m_refs > 0) return;
  node.m_prevIdle = m_idleTail;
  node.m_nextIdle = -1;
  if (m_idleTail >= 0)
    m_nodes[size_t(m_idleTail)].m_nextIdle = long(index);
  else
    m_idleHead = long(index);
  m_idleTail = long(index);
  if (m_open > m_budget) trimLocked(m_budget);
}

void DirTable::unlinkIdle(size_t index) {
  Node& node = m_nodes[index];
  if (node.m_prevIdle >= 0)
    m_nodes[size_t(node.m_prevIdle)].m_nextIdle = node.m_nextIdle;
  else
    m_idleHead = node.m_nextIdle;
  if (node.m_nextIdle >= 0)
    m_nodes[size_t(node.m_nextIdle)].m_prevIdle = node.m_prevIdle;
  else
    m_idleTail = node.m_prevIdle;
  node.m_prevIdle = node.m_nextIdle = -1;
}

void DirTable::trimLocked(size_t keep) {
  while (m_open > keep && m_idleHead >= 0) {
    const size_t index = size_t(m_idleHead);
    unlinkIdle(index);
    ::close(m_nodes[index].m_fd);
    m_nodes[index].m_fd = -1;
    --m_open;
  }
}
