// Tests of infra/ThreadWrapper.h: open() starting run() on n threads with their kernel ids and
// the all-started trigger, joining, the dynamic type name, and the lowered priorities.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include "AsyncTestFixture.h"
#include "ThreadWrapper.h"

namespace infra_test {
// Lives in a named namespace so that the name test can expect a qualified name,
// infra_test::NamedWorker.
class NamedWorker : public ThreadWrapper {
 public:
  void run() override {}
  ~NamedWorker() override { waitForThreadsToEnd(); }
};
template <class T>
class TemplatedWorker : public ThreadWrapper {
 public:
  void run() override {}
};
}  // namespace infra_test

namespace {

// run() waits for a release flag, then records its thread and returns.
class CountingThreads : public ThreadWrapper {
 public:
  // Each thread stays inside run() until m_release is set, which lets a test look at a state where
  // all threads have started and none has finished.
  void run() override {
    m_started.fetch_add(1);
    while (!m_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_finished.fetch_add(1);
  }
  // Returns only after run() has ended on the threads, so m_release must be set first; after it
  // m_finished can be compared exactly.
  void join() { waitForThreadsToEnd(); }
  // Joins here because run() uses the atomics below, which are gone by the time the base
  // destructor runs.
  ~CountingThreads() override { waitForThreadsToEnd(); }

  std::atomic<int> m_started{0};
  std::atomic<int> m_finished{0};
  std::atomic<bool> m_release{false};
};

TEST(ThreadWrapperTest, OpenStartsRunOnEachThreadAndRecordsTheirIds) {
  CountingThreads threads;
  EXPECT_EQ(0u, threads.m_stackSizeBytes);
  EXPECT_EQ(0, threads.m_expectedNumberOfThreads);
  EXPECT_TRUE(threads.m_tids.empty()) << "construction starts no thread";
  threads.open(3);
  ASSERT_TRUE(threads.m_allThreadsOpen.getTimeout(10000));
  // Polled separately: the trigger alone is not taken as proof that run() has reached its counter.
  ASSERT_TRUE(waitUntil([&] { return threads.m_started.load() == 3; }));
  std::set<int> tids;
  {
    Guard guard(threads.m_mutex);
    // The set collapses duplicates, so a size of 3 below means three different ids; the checks
    // after it rule out the calling thread and an id left at 0.
    tids.insert(threads.m_tids.begin(), threads.m_tids.end());
    EXPECT_EQ(3, threads.m_expectedNumberOfThreads);
  }
  EXPECT_EQ(3u, tids.size());
  EXPECT_FALSE(tids.count(static_cast<int>(::syscall(SYS_gettid))));
  EXPECT_FALSE(tids.count(0));
  // Zero is certain here, since m_release is still false and no thread can leave its loop.
  EXPECT_EQ(0, threads.m_finished.load()) << "open() does not wait for run()";
  threads.m_release = true;
  threads.join();
  EXPECT_EQ(3, threads.m_finished.load());
}

TEST(ThreadWrapperTest, SecondOpenAddsThreads) {
  CountingThreads threads;
  threads.open(1);
  ASSERT_TRUE(threads.m_allThreadsOpen.getTimeout(10000));
  // The first thread is still held in run(), so the ids must add up to 1 + 2 = 3 rather than be
  // replaced by the two new ones.
  threads.open(2);
  ASSERT_TRUE(threads.m_allThreadsOpen.getTimeout(10000));
  {
    Guard guard(threads.m_mutex);
    EXPECT_EQ(3u, threads.m_tids.size());
  }
  threads.m_release = true;
  threads.join();
  EXPECT_EQ(3, threads.m_finished.load());
}

class OneWorker : public ThreadWrapper {
 public:
  void run() override {}
};

TEST(ThreadWrapperTest, TypeNameIsTheDemangledDynamicType) {
  infra_test::NamedWorker named;
  EXPECT_EQ("infra_test::NamedWorker", named.getTypeName());
  // Asking through a base reference shows that the name follows the object's dynamic type, not the
  // static type of the expression.
  ThreadWrapper& base = named;
  EXPECT_EQ("infra_test::NamedWorker", base.getTypeName());
  infra_test::TemplatedWorker<int> templated;
  EXPECT_EQ("infra_test::TemplatedWorker<int>", templated.getTypeName());
  // Internal linkage gives a mangled name with a leading '*', which must not show.
  OneWorker local;
  EXPECT_EQ("(anonymous namespace)::OneWorker", local.getTypeName());
}

TEST(ThreadWrapperTest, DestructorDetachesThreadsThatStillRun) {
  // run() keeps only the shared state once it started, so it may outlive the object.
  struct State {
    std::atomic<bool> m_inRun{false};
    std::atomic<bool> m_release{false};
    std::atomic<bool> m_done{false};
  };
  // Unlike the workers above, it has no joining destructor, so the base destructor meets a thread
  // that is still running.
  class Lingering : public ThreadWrapper {
   public:
    explicit Lingering(std::shared_ptr<State> s) : m_state(std::move(s)) {}
    void run() override {
      // The copy must come before m_inRun is set: that flag lets the test delete the object, and
      // m_state with it. From then on only the local pointer is used.
      std::shared_ptr<State> s = m_state;
      s->m_inRun = true;
      while (!s->m_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      s->m_done = true;
    }
    std::shared_ptr<State> m_state;
  };
  // While run() is held there are three owners: the test, m_state and the local copy in run(). The
  // delete leaves two, and the end of run() leaves one, the count awaited last.
  auto state = std::make_shared<State>();
  {
    auto* lingering = new Lingering(state);
    lingering->open(1);
    ASSERT_TRUE(waitUntil([&] { return state->m_inRun.load(); }));
    // m_release is still false, so a destructor that joined would hang here.
    delete lingering;
  }
  state->m_release = true;
  EXPECT_TRUE(waitUntil([&] { return state->m_done.load(); }));
  // The detached thread drops its reference on its way out.
  EXPECT_TRUE(waitUntil([&] { return state.use_count() == 1; }));
}

// Under a thread limit, open() starts what the system allows, warns, and still gives the
// all-started trigger once those threads run; it does not let std::system_error escape.
TEST(ThreadWrapperLimitDeathTest, OpenRunsWithTheThreadsItGets) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set a thread limit of its own";
  // This style runs the child from a fresh start of the test binary, so threads of earlier tests
  // do not matter to it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The thread limit stays confined to the child. Exit codes tell the failures apart: 2 for no
  // limit set, 3 for a count outside 1 to 19, 4 for threads that did not reach run(). _Exit skips
  // static destructors, so the threads still held in run() are not joined.
  EXPECT_EXIT(
      {
        if (!refuseThreadsBeyond(3)) std::_Exit(2);
        static CountingThreads threads;
        const u32 started = threads.open(20);
        if (started == 0 || started >= 20) std::_Exit(3);
        threads.m_allThreadsOpen.get();
        if (!waitUntil([&] { return threads.m_started.load() == static_cast<int>(started); })) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "could not start thread [0-9]+ of 20 for .*CountingThreads: .*; running with [0-9]+");
}

TEST(ThreadWrapperTest, LowerPrioritiesAreOrdered) {
  // On Linux this call accepts a thread id and gives that thread's nice value, where a larger
  // number means a lower priority.
  const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(ThreadWrapper::currentTid()));
  // Nice values span -20 to 19, so -100 fails the checks below if a thread never stores its
  // reading.
  int low = -100;
  int lowest = -100;
  int tidLow = 0;
  // Lowering happens on short-lived threads because an unprivileged thread usually cannot raise
  // its priority again.
  std::thread a([&] {
    ThreadWrapper::setCurrentThreadLowPriority();
    tidLow = ThreadWrapper::currentTid();
    low = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tidLow));
  });
  // The join also makes the plain variables written by the thread readable here without a lock.
  a.join();
  std::thread b([&] {
    ThreadWrapper::setCurrentThreadLowestPriority();
    lowest = ::getpriority(PRIO_PROCESS, static_cast<id_t>(ThreadWrapper::currentTid()));
  });
  b.join();
  EXPECT_NE(0, tidLow);
  EXPECT_GE(low, 5);
  EXPECT_GE(lowest, 10);
  EXPECT_GE(lowest, low);
  const int mine = ::getpriority(PRIO_PROCESS, static_cast<id_t>(ThreadWrapper::currentTid()));
  EXPECT_EQ(before, mine) << "only the calling thread was lowered";
  EXPECT_EQ(static_cast<int>(::syscall(SYS_gettid)), ThreadWrapper::currentTid());
}

}  // namespace
