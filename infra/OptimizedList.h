// OptimizedList<C>: a doubly linked list of C with its own element count (m_list, m_size), so
// size() is constant time. Appended at the back, taken from the front; not thread-safe (the
// owner's lock guards it).
#pragma once

#include <cstddef>
#include <list>

template <class C>
class OptimizedList;

// A list of tasks links them through the tasks themselves; that specialization lives with the
// task (AsyncTask.h). Declared here so that no unit can use the general list for tasks instead.
class AsyncTask;
template <>
class OptimizedList<AsyncTask*>;

template <class C>
class OptimizedList {
 public:
  typedef std::list<C> ListType;
  typedef typename ListType::iterator iterator;
  typedef typename ListType::const_iterator const_iterator;
  typedef C value_type;

  OptimizedList() : m_size(0) {}

  void push_back(const C& v) {
    m_list.push_back(v);
    ++m_size;
  }
  void push_front(const C& v) {
    m_list.push_front(v);
    ++m_size;
  }
  void pop_front() {
    m_list.pop_front();
    --m_size;
  }
  void pop_back() {
    m_list.pop_back();
    --m_size;
  }
  C& front() { return m_list.front(); }
  const C& front() const { return m_list.front(); }
  C& back() { return m_list.back(); }
  const C& back() const { return m_list.back(); }
  bool empty() const { return m_size == 0; }
  std::size_t size() const { return m_size; }
  iterator begin() { return m_list.begin(); }
  iterator end() { return m_list.end(); }
  const_iterator begin() const { return m_list.begin(); }
  const_iterator end() const { return m_list.end(); }
  iterator erase(iterator it) {
    --m_size;
    return m_list.erase(it);
  }
  iterator insert(iterator pos, const C& v) {
    ++m_size;
    return m_list.insert(pos, v);
  }
  void clear() {
    m_list.clear();
    m_size = 0;
  }
  // Removes the first element equal to v; true if one was found.
  bool removeFirst(const C& v) {
    for (iterator it = m_list.begin(); it != m_list.end(); ++it) {
      if (*it == v) {
        erase(it);
        return true;
      }
    }
    return false;
  }

  ListType m_list;
  std::size_t m_size;
};
