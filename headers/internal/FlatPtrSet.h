// Internal to the task library; users must not depend on it.
// FlatPtrSet<T>: a set of non-null pointers in one open-addressing table (linear probing,
// backward-shift deletion). No allocation per element; the table doubles when 5/8 full and halves
// when an erase leaves it less than 1/8 full (down to kMinCapacity). Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace asynctask_internal {

template <class T>
class FlatPtrSet {
 public:
  typedef T* value_type;
  typedef T* const* const_iterator;
  static constexpr std::size_t kMinCapacity = 64;

  FlatPtrSet() : m_slots(new T*[kMinCapacity]()), m_capacity(kMinCapacity), m_size(0) {}
  ~FlatPtrSet() { delete[] m_slots; }
  FlatPtrSet(const FlatPtrSet&) = delete;
  FlatPtrSet& operator=(const FlatPtrSet&) = delete;

  std::size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }

  // True if p was inserted, false if it was already there.
  bool insert(T* p) {
    if ((m_size + 1) * 8 > m_capacity * 5) rehash(m_capacity * 2);
    std::size_t i = slotOf(p);
    while (m_slots[i]) {
      if (m_slots[i] == p) return false;
      i = (i + 1) & (m_capacity - 1);
    }
    m_slots[i] = p;
    ++m_size;
    return true;
  }

  const_iterator find(T* p) const {
    std::size_t i = slotOf(p);
    while (m_slots[i]) {
      if (m_slots[i] == p) return m_slots + i;
      i = (i + 1) & (m_capacity - 1);
    }
    return end();
  }
  const_iterator end() const { return nullptr; }

  // True if p was there.
  bool erase(T* p) {
    std::size_t i = slotOf(p);
    while (m_slots[i] != p) {
      if (!m_slots[i]) return false;
      i = (i + 1) & (m_capacity - 1);
    }
    // Backward-shift: move later members of the probe run into the hole.
    std::size_t hole = i;
    std::size_t j = i;
    for (;;) {
      j = (j + 1) & (m_capacity - 1);
      if (!m_slots[j]) break;
      const std::size_t home = slotOf(m_slots[j]);
      const bool movable = ((j - home) & (m_capacity - 1)) >= ((j - hole) & (m_capacity - 1));
      if (movable) {
        m_slots[hole] = m_slots[j];
        hole = j;
      }
    }
    m_slots[hole] = nullptr;
    --m_size;
    if (m_capacity > kMinCapacity && m_size * 8 < m_capacity) rehash(m_capacity / 2);
    return true;
  }

 private:
  std::size_t slotOf(T* p) const {
    uint64_t h = reinterpret_cast<uintptr_t>(p);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 29;
    return static_cast<std::size_t>(h) & (m_capacity - 1);
  }
  void rehash(std::size_t capacity) {
    T** old = m_slots;
    const std::size_t oldCapacity = m_capacity;
    m_slots = new T*[capacity]();
    m_capacity = capacity;
    for (std::size_t i = 0; i < oldCapacity; ++i) {
      if (!old[i]) continue;
      std::size_t k = slotOf(old[i]);
      while (m_slots[k]) k = (k + 1) & (m_capacity - 1);
      m_slots[k] = old[i];
    }
    delete[] old;
  }

  T** m_slots;
  std::size_t m_capacity;
  std::size_t m_size;
};

}  // namespace asynctask_internal
