// StlMemShiledContainer<C>: a standard container (or OptimizedList) that is also a watched
// container: registered with MemWatchedContainerDatabase at the end of its construction,
// unregistered at the start of its destruction, and answering getItemCount() with its size.
// Thread-safety is the wrapped container's: the owner's lock guards it.
#pragma once

#include <cstddef>
#include <string>

#include "MemWatchedContainer.h"
#include "OptimizedList.h"

template <class C>
class StlMemShiledContainer : public C, public MemWatchedContainer {
 public:
  explicit StlMemShiledContainer(const char* name, u32 itemSize = 0, u32 overheadSize = 0)
      : C(), MemWatchedContainer(name, itemSize, overheadSize) {
    MemWatchedContainerDatabase::instance()->registerContainer(this);
  }
  explicit StlMemShiledContainer(const std::string& name, u32 itemSize = 0, u32 overheadSize = 0)
      : StlMemShiledContainer(name.c_str(), itemSize, overheadSize) {}
  ~StlMemShiledContainer() override { MemWatchedContainerDatabase::instance()->unregisterContainer(this); }
  StlMemShiledContainer(const StlMemShiledContainer&) = delete;
  StlMemShiledContainer& operator=(const StlMemShiledContainer&) = delete;

  std::size_t getItemCount() override { return C::size(); }
};
