// ThreadWrapper: each started thread records its kernel id under m_mutex, and the last of the
// expected threads to start gives m_allThreadsOpen. The std::thread objects are kept so that a
// derived class can join them; the destructor detaches whatever was not joined.
#include "ThreadWrapper.h"

#include <cxxabi.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <typeinfo>

#include "Assert.h"
#include "Log.h"

namespace {
thread_local int t_tid = 0;
}

ThreadWrapper::ThreadWrapper() : m_stackSizeBytes(0), m_expectedNumberOfThreads(0) {}

std::string ThreadWrapper::getTypeName() {
  const char* mangled = typeid(*this).name();
  // Types with internal linkage carry a leading '*' in their mangled name.
  if (*mangled == '*') ++mangled;
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  return name;
}

ThreadWrapper::~ThreadWrapper() {
  Guard guard(m_mutex);
  for (std::thread& t : m_threads) {
    if (t.joinable()) t.detach();
  }
}

// m_stackSizeBytes is not applied: std::thread offers no stack size, and every caller asks for
// the default (0).
u32 ThreadWrapper::open(u32 count) {
  {
    Guard guard(m_mutex);
    m_expectedNumberOfThreads += static_cast<int>(count);
  }
  u32 started = 0;
  for (; started < count; ++started) {
    try {
      std::thread t([this] { threadMain(); });
      Guard guard(m_mutex);
      m_threads.push_back(std::move(t));
    } catch (const std::system_error& e) {
      ASYNC_LOG(LogModuleCommon, WarnLevel, 3)
          << "could not start thread " << started + 1 << " of " << count << " for " << getTypeName() << ": "
          << e.what() << "; running with " << started << std::endl;
      break;
    }
  }
  if (started < count) {
    Guard guard(m_mutex);
    m_expectedNumberOfThreads -= static_cast<int>(count - started);
    // The threads that did start may all have checked in already.
    if (started > 0 && static_cast<int>(m_tids.size()) == m_expectedNumberOfThreads) m_allThreadsOpen.give();
    ASYNC_FATAL_ASSERT(!m_threads.empty());
  }
  return started;
}

void ThreadWrapper::threadMain() {
  const int tid = currentTid();
  {
    Guard guard(m_mutex);
    m_tids.push_back(tid);
    if (static_cast<int>(m_tids.size()) == m_expectedNumberOfThreads) m_allThreadsOpen.give();
  }
  run();
}

void ThreadWrapper::waitForThreadsToEnd() {
  std::vector<std::thread> threads;
  {
    Guard guard(m_mutex);
    threads.swap(m_threads);
  }
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a thread of this object stopping it cannot join itself
    } else if (t.joinable()) {
      t.join();
    }
  }
}

void ThreadWrapper::setCurrentThreadLowPriority() {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(currentTid()), 5);
}

void ThreadWrapper::setCurrentThreadLowestPriority() {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(currentTid()), 10);
}

int ThreadWrapper::currentTid() {
  if (t_tid == 0) t_tid = static_cast<int>(::syscall(SYS_gettid));
  return t_tid;
}
