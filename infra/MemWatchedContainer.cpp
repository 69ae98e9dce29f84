// Watched containers and their sharded database. Each shard is an intrusive doubly linked list
// under its own mutex; a container remembers its shard (m_dbShard), so unregistering is O(1).
// The registering thread picks shards round-robin, spreading one thread's containers over all
// shards and different threads over different ones.
#include "MemWatchedContainer.h"

#include <cstring>

#if defined(__SANITIZE_THREAD__)
#define ASYNC_TSAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ASYNC_TSAN_BUILD 1
#endif
#endif

#ifdef ASYNC_TSAN_BUILD
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace {
// The item count is read while the owner may be changing the container under its own lock,
// which the report does not take: the count is a snapshot by design. ThreadSanitizer is told to
// ignore these reads so that a report running beside the library stays quiet.
std::size_t snapshotItemCount(MemWatchedContainer* c) {
#ifdef ASYNC_TSAN_BUILD
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
  const std::size_t n = c->getItemCount();
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
  return n;
#else
  return c->getItemCount();
#endif
}
}  // namespace

MemWatchedContainer::MemWatchedContainer(const std::string& name, u32 itemSize, u32 overheadSize)
    : m_itemSize(itemSize), m_overheadSize(overheadSize) {
  setName(name.data(), name.size());
}

MemWatchedContainer::MemWatchedContainer(const char* name, u32 itemSize, u32 overheadSize)
    : m_itemSize(itemSize), m_overheadSize(overheadSize) {
  if (!name) name = "";
  setName(name, strnlen(name, sizeof(m_name) - 1));
}

// A derived container that forgot to unregister is taken out here, before the report can reach
// it; its getItemCount() must not be called from now on anyway.
MemWatchedContainer::~MemWatchedContainer() {
  if (m_dbShard >= 0) MemWatchedContainerDatabase::instance()->unregisterContainer(this);
}

void MemWatchedContainer::setName(const char* name, std::size_t len) {
  if (len > sizeof(m_name) - 1) len = sizeof(m_name) - 1;
  std::memcpy(m_name, name, len);
  m_name[len] = '\0';
}

MemWatchedContainerDatabase::MemWatchedContainerDatabase() {}

MemWatchedContainerDatabase* MemWatchedContainerDatabase::instance() {
  // Never destroyed: containers may be unregistered by threads still running at exit.
  static MemWatchedContainerDatabase* s_instance = new MemWatchedContainerDatabase();
  return s_instance;
}

namespace {
thread_local unsigned t_nextShard = 0;
}

void MemWatchedContainerDatabase::registerContainer(MemWatchedContainer* container) {
  if (!container || container->m_dbShard >= 0) return;
  const int index = static_cast<int>(t_nextShard++ % kShards);
  Shard& shard = m_shards[index];
  std::lock_guard<infra_internal::SpinLock> lock(shard.m_mutex);
  container->m_dbShard = index;
  container->m_dbPrev = nullptr;
  container->m_dbNext = shard.m_head;
  if (shard.m_head) shard.m_head->m_dbPrev = container;
  shard.m_head = container;
  ++shard.m_count;
}

void MemWatchedContainerDatabase::unregisterContainer(MemWatchedContainer* container) {
  if (!container) return;
  const int index = container->m_dbShard;
  if (index < 0 || index >= kShards) return;
  Shard& shard = m_shards[index];
  std::lock_guard<infra_internal::SpinLock> lock(shard.m_mutex);
  if (container->m_dbPrev) {
    container->m_dbPrev->m_dbNext = container->m_dbNext;
  } else {
    shard.m_head = container->m_dbNext;
  }
  if (container->m_dbNext) container->m_dbNext->m_dbPrev = container->m_dbPrev;
  container->m_dbPrev = nullptr;
  container->m_dbNext = nullptr;
  container->m_dbShard = -1;
  --shard.m_count;
}

std::map<std::string, MemWatchedContainerDatabase::ContainerStats> MemWatchedContainerDatabase::snapshot() {
  std::map<std::string, ContainerStats> out;
  for (Shard& shard : m_shards) {
    std::lock_guard<infra_internal::SpinLock> lock(shard.m_mutex);
    for (MemWatchedContainer* c = shard.m_head; c; c = c->m_dbNext) {
      ContainerStats& s = out[c->m_name];
      ++s.m_containers;
      s.m_items += snapshotItemCount(c);
    }
  }
  return out;
}

std::size_t MemWatchedContainerDatabase::registeredCount() {
  std::size_t n = 0;
  for (Shard& shard : m_shards) {
    std::lock_guard<infra_internal::SpinLock> lock(shard.m_mutex);
    n += shard.m_count;
  }
  return n;
}

void MemWatchedContainerDatabase::report(std::ostream& out) {
  out << "watched containers (name count items):\n";
  for (const auto& entry : snapshot()) {
    out << "  " << entry.first << " " << entry.second.m_containers << " " << entry.second.m_items << "\n";
  }
}
