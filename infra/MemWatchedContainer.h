// Watched containers and their database.
//  - MemWatchedContainer: base of a container whose item count the memory report shows. It keeps
//    a name (up to 47 characters, kept inline so that building one never allocates), an item size
//    and an overhead size; the derived container answers getItemCount().
//  - MemWatchedContainerDatabase: the registry of live watched containers. register/unregister
//    are O(1), allocate nothing and take one of several shard spin locks (the caller's thread
//    picks the shard), so a container may be built and destroyed on every operation of a primitive.
//    The report calls getItemCount() under the shard lock, so never after unregisterContainer()
//    returned; the count is read without the container owner's lock and is a snapshot.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <ostream>
#include <string>

#include "Defs.h"
#include "internal/SpinLock.h"

class MemWatchedContainerDatabase;

class MemWatchedContainer {
 public:
  MemWatchedContainer(const std::string& name, u32 itemSize, u32 overheadSize);
  MemWatchedContainer(const char* name, u32 itemSize, u32 overheadSize);
  virtual ~MemWatchedContainer();
  virtual std::size_t getItemCount() = 0;

  const char* getName() const { return m_name; }
  u32 getItemSize() const { return m_itemSize; }
  u32 getOverheadSize() const { return m_overheadSize; }

 private:
  friend class MemWatchedContainerDatabase;
  void setName(const char* name, std::size_t len);

  char m_name[48];
  u32 m_itemSize;
  u32 m_overheadSize;
  // Links of the database's intrusive shard list; touched only under that shard's lock.
  MemWatchedContainer* m_dbPrev = nullptr;
  MemWatchedContainer* m_dbNext = nullptr;
  int m_dbShard = -1;
};

class MemWatchedContainerDatabase {
 public:
  static MemWatchedContainerDatabase* instance();

  void registerContainer(MemWatchedContainer* container);
  void unregisterContainer(MemWatchedContainer* container);

  struct ContainerStats {
    std::size_t m_containers = 0;
    std::size_t m_items = 0;
  };
  // Registered containers by name: how many and their summed item counts.
  std::map<std::string, ContainerStats> snapshot();
  std::size_t registeredCount();
  void report(std::ostream& out);

 private:
  MemWatchedContainerDatabase();
  static constexpr int kShards = 16;
  struct alignas(64) Shard {
    infra_internal::SpinLock m_mutex;  // guards a few links: cheaper than a mutex per operation
    MemWatchedContainer* m_head = nullptr;
    std::size_t m_count = 0;
  };
  Shard m_shards[kShards];
};
