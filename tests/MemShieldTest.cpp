// Tests of infra/MemShield.h and infra/TrackedAlloc.h: per-name counts and bytes, 16-byte
// alignment, the report, one error line for an unknown or double-freed pointer with memory left
// alone (pointers inside the service's own blocks included), many inserts and removals,
// concurrent allocation, blocks freed on other threads than the one that allocated them, and
// heaps outliving their threads.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "AsyncTestFixture.h"
#include "MemShield.h"
#include "StlMemShiledContainer.h"
#include "TrackedAlloc.h"

namespace {

struct Small {
  explicit Small(int v) : m_value(v) {}
  int m_value;
  char m_pad[20];
};

struct alignas(16) Aligned {
  long double m_x;
};

struct Base {
  virtual ~Base() {}
  int m_b = 1;
};
struct Other {
  virtual ~Other() {}
  int m_o = 2;
};
struct Derived : Base, Other {
  int m_d = 3;
};

// Blocks handed from one thread to another.
struct LockedBlocks {
  std::mutex m_mutex;
  std::deque<Small*> m_blocks;
};

std::string pointerText(const void* p) {
  std::ostringstream out;
  out << p;
  return out.str();
}

class MemShieldTest : public AsyncTestFixture {
 protected:
  MemShield* shield() { return MemShield::instance(); }
};

TEST_F(MemShieldTest, CountsAndBytesFollowAllocationsByName) {
  const u64 count0 = shield()->liveCount("MemShieldTest.Small");
  Small* a = ASYNC_NEW(Small, "MemShieldTest.Small", 1);
  Small* b = ASYNC_NEW(Small, "MemShieldTest.Small", 2);
  EXPECT_EQ(count0 + 2, shield()->liveCount("MemShieldTest.Small"));
  EXPECT_EQ(2 * sizeof(Small), shield()->liveBytes("MemShieldTest.Small"));
  EXPECT_EQ(1, a->m_value);
  EXPECT_EQ(2, b->m_value);
  const auto snap = shield()->snapshot();
  ASSERT_TRUE(snap.count("MemShieldTest.Small"));
  EXPECT_EQ(2u, snap.at("MemShieldTest.Small").m_liveCount);
  EXPECT_GE(snap.at("MemShieldTest.Small").m_totalAllocs, 2u);
  ASYNC_DELETE(a);
  ASYNC_DELETE(b);
  EXPECT_EQ(count0, shield()->liveCount("MemShieldTest.Small"));
  EXPECT_EQ(0u, shield()->liveBytes("MemShieldTest.Small"));
  EXPECT_TRUE(shield()->snapshot().count("MemShieldTest.Small")) << "a name once seen stays in the snapshot";
  EXPECT_EQ(0u, shield()->liveCount("MemShieldTest.NeverUsed"));
}

TEST_F(MemShieldTest, StorageIsSixteenByteAlignedForEverySize) {
  std::vector<void*> blocks;
  for (size_t size : {1u, 7u, 8u, 15u, 16u, 17u, 31u, 100u, 4096u, 100000u}) {
    void* p = shield()->allocAndRegister(size, 0, "MemShieldTest.Raw", "MemShieldTest.cpp", 1);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 16) << size;
    std::memset(p, 0xab, size);
    blocks.push_back(p);
  }
  Aligned* al = ASYNC_NEW(Aligned, "MemShieldTest.Aligned");
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(al) % 16);
  ASYNC_DELETE(al);
  for (void* p : blocks) {
    EXPECT_TRUE(shield()->verifyPtr(p, "MemShieldTest.cpp", 2));
    shield()->freeAndUnregister(p, "MemShieldTest.cpp", 2);
  }
  EXPECT_EQ(0u, shield()->liveCount("MemShieldTest.Raw"));
}

TEST_F(MemShieldTest, DeleteThroughASecondaryBaseFreesTheWholeObject) {
  Derived* d = ASYNC_NEW(Derived, "MemShieldTest.Derived");
  Other* other = d;
  ASSERT_NE(static_cast<void*>(other), static_cast<void*>(d));
  ScopedLogCapture capture(ErrorLevel);
  ASYNC_DELETE(other);
  EXPECT_TRUE(capture->texts().empty());
  EXPECT_EQ(0u, shield()->liveCount("MemShieldTest.Derived"));
}

TEST_F(MemShieldTest, ReportListsNamesAndWatchedContainers) {
  Small* s = ASYNC_NEW(Small, "MemShieldTest.Reported", 5);
  StlMemShiledContainer<std::vector<int>> watched("MemShieldTest.Watched");
  watched.push_back(1);
  watched.push_back(2);
  const std::string report = shield()->reportString();
  EXPECT_NE(std::string::npos,
            report.find("  MemShieldTest.Reported 1 " + std::to_string(sizeof(Small)) + " "))
      << report;
  EXPECT_NE(std::string::npos, report.find("  MemShieldTest.Watched 1 2\n")) << report;
  EXPECT_LT(report.find("MemShieldTest.Reported"), report.find("MemShieldTest.Watched"));
  std::ostringstream direct;
  shield()->report(direct);
  EXPECT_EQ(report, direct.str());
  ASYNC_DELETE(s);
}

TEST_F(MemShieldTest, DoubleFreeLogsOneLineAndLeavesMemoryAlone) {
  struct Big {
    char m_bytes[200];
  };
  Big* neighbour = ASYNC_NEW(Big, "MemShieldTest.Neighbour");
  std::memset(neighbour->m_bytes, 'n', sizeof(neighbour->m_bytes));
  Small* victim = ASYNC_NEW(Small, "MemShieldTest.Victim", 1);
  ASYNC_DELETE(victim);
  const u64 live = shield()->liveCount("MemShieldTest.Victim");
  ScopedLogCapture capture(DebugLevel);
  // Small has a trivial destructor, so the second delete reaches the service without reading
  // the freed storage; the service only consults its table for a pointer it does not hold.
  const int line = __LINE__ + 1;
  ASYNC_DELETE(victim);
  EXPECT_EQ((std::vector<std::string>{"verifyPtr: unknown pointer " + pointerText(victim) +
                                      " freed at MemShieldTest.cpp:" + std::to_string(line)}),
            capture->texts());
  EXPECT_EQ(ErrorLevel, capture->records().at(0).m_level);
  EXPECT_EQ(live, shield()->liveCount("MemShieldTest.Victim"));
  for (char c : neighbour->m_bytes) ASSERT_EQ('n', c);
  // The service still works for other pointers afterwards.
  Small* again = ASYNC_NEW(Small, "MemShieldTest.Victim", 3);
  EXPECT_EQ(live + 1, shield()->liveCount("MemShieldTest.Victim"));
  ASYNC_DELETE(again);
  ASYNC_DELETE(neighbour);
  EXPECT_EQ(1u, capture->texts().size());
}

TEST_F(MemShieldTest, UnknownPointerIsReportedByEachEntryPoint) {
  // A block the service never handed out, with a recognisable fill that must survive.
  unsigned char* foreign = static_cast<unsigned char*>(std::malloc(64));
  std::memset(foreign, 0x5a, 64);
  struct Case {
    const char* name;
    void* ptr;
    void (*call)(void*);
    std::string expected;
  };
  // A different pointer per case: a freeAndUnregister right after verifyPtr rejected the same
  // pointer on the same thread is the tracked-deletion pair, which logs once.
  const Case cases[] = {
      {"verifyPtr", foreign + 16,
       [](void* q) { EXPECT_FALSE(MemShield::instance()->verifyPtr(q, "Foo.cpp", 12)); },
       "verifyPtr: unknown pointer " + pointerText(foreign + 16) + " freed at Foo.cpp:12"},
      {"freeAndUnregister", foreign + 32,
       [](void* q) { MemShield::instance()->freeAndUnregister(q, "Bar.cpp", 7); },
       "freeAndUnregister: unknown pointer " + pointerText(foreign + 32) + " freed at Bar.cpp:7"},
      {"freeAndCount", foreign + 48, [](void* q) { MemShield::instance()->freeAndCount(q); },
       "freeAndCount: unknown pointer " + pointerText(foreign + 48)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture capture(DebugLevel);
    c.call(c.ptr);
    const std::vector<LogRecord> records = capture->records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(c.expected, records[0].m_text);
    EXPECT_EQ(ErrorLevel, records[0].m_level);
    EXPECT_EQ(LogModuleCommon, records[0].m_module);
  }
  {
    ScopedLogCapture capture(DebugLevel);
    MemShield::instance()->verifyPtr(foreign + 16, "Foo.cpp", 13);
    MemShield::instance()->freeAndUnregister(foreign + 16, "Foo.cpp", 13);
    MemShield::instance()->freeAndUnregister(foreign + 16, "Foo.cpp", 14);
    EXPECT_EQ(
        (std::vector<std::string>{
            "verifyPtr: unknown pointer " + pointerText(foreign + 16) + " freed at Foo.cpp:13",
            "freeAndUnregister: unknown pointer " + pointerText(foreign + 16) + " freed at Foo.cpp:14"}),
        capture->texts());
  }
  for (int i = 0; i < 64; ++i) ASSERT_EQ(0x5a, foreign[i]) << i;
  std::free(foreign);
}

TEST_F(MemShieldTest, TrackedDeleteOfABadPointerGivesOneLine) {
  Small* s = ASYNC_NEW(Small, "MemShieldTest.Twice", 1);
  ASYNC_DELETE(s);
  alignas(16) unsigned char stackObject[sizeof(Small) + 16] = {};
  Small* fake = reinterpret_cast<Small*>(stackObject + 16);
  ScopedLogCapture capture(DebugLevel);
  const int line = __LINE__ + 1;
  ASYNC_DELETE(fake);
  EXPECT_EQ((std::vector<std::string>{"verifyPtr: unknown pointer " + pointerText(fake) +
                                      " freed at MemShieldTest.cpp:" + std::to_string(line)}),
            capture->texts());
}

TEST_F(MemShieldTest, InactiveServiceFreesThroughFreeAndCount) {
  Small* s = ASYNC_NEW(Small, "MemShieldTest.Inactive", 1);
  EXPECT_TRUE(shield()->isMemshieldActive());
  MemShield::bMemshieldActive = false;
  EXPECT_FALSE(shield()->isMemshieldActive());
  ASYNC_DELETE(s);
  MemShield::bMemshieldActive = true;
  EXPECT_EQ(0u, shield()->liveCount("MemShieldTest.Inactive"));
}

TEST_F(MemShieldTest, NamesAreTruncatedToFortySevenCharacters) {
  static const char kLongName[] = "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq";
  const std::string longName(kLongName);
  ASSERT_EQ(60u, longName.size());
  Small* s = ASYNC_NEW(Small, kLongName, 1);
  const auto snap = shield()->snapshot();
  EXPECT_TRUE(snap.count(std::string(47, 'q')));
  EXPECT_FALSE(snap.count(longName));
  EXPECT_EQ(1u, shield()->liveCount(longName)) << "lookups truncate the same way";
  ASYNC_DELETE(s);
}

TEST_F(MemShieldTest, ReusedNameBufferCountsEachNameUnderItsOwnText) {
  char name[32];
  std::strcpy(name, "MemShieldTest.NameA");
  Small* a = ASYNC_NEW(Small, name, 1);
  std::strcpy(name, "MemShieldTest.NameB");
  Small* b = ASYNC_NEW(Small, name, 2);
  EXPECT_EQ(1u, shield()->liveCount("MemShieldTest.NameA"));
  EXPECT_EQ(1u, shield()->liveCount("MemShieldTest.NameB"));
  ASYNC_DELETE(a);
  ASYNC_DELETE(b);
  EXPECT_EQ(0u, shield()->liveCount("MemShieldTest.NameA"));
  EXPECT_EQ(0u, shield()->liveCount("MemShieldTest.NameB"));
}

TEST_F(MemShieldTest, SizeThatWouldWrapIsRefusedWithBadAlloc) {
  const u64 live = shield()->liveCount("MemShieldTest.Huge");
  for (size_t size :
       {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - 15, SIZE_MAX - 16, static_cast<size_t>(PTRDIFF_MAX)}) {
    SCOPED_TRACE(size);
    EXPECT_THROW(shield()->allocAndRegister(size, 0, "MemShieldTest.Huge", "MemShieldTest.cpp", __LINE__),
                 std::bad_alloc);
  }
  EXPECT_EQ(live, shield()->liveCount("MemShieldTest.Huge"));
}

// Many live pointers with removals in random order exercise the table's probe runs: every
// pointer still live must be found, every removed one must not be.
TEST_F(MemShieldTest, LivePointerTableSurvivesRandomRemovals) {
  constexpr int kBlocks = 20000;
  std::vector<Small*> blocks;
  blocks.reserve(kBlocks);
  for (int i = 0; i < kBlocks; ++i) blocks.push_back(ASYNC_NEW(Small, "MemShieldTest.Table", i));
  std::mt19937 rng(12345);
  std::shuffle(blocks.begin(), blocks.end(), rng);
  const size_t half = blocks.size() / 2;
  for (size_t i = 0; i < half; ++i) ASYNC_DELETE(blocks[i]);
  ScopedLogCapture capture(ErrorLevel);
  for (size_t i = half; i < blocks.size(); ++i) {
    ASSERT_TRUE(shield()->verifyPtr(blocks[i], "MemShieldTest.cpp", 0)) << i;
    ASSERT_EQ(blocks[i]->m_value, blocks[i]->m_value);
  }
  EXPECT_TRUE(capture->texts().empty());
  EXPECT_EQ(kBlocks - half, shield()->liveCount("MemShieldTest.Table"));
  for (size_t i = half; i < blocks.size(); ++i) ASYNC_DELETE(blocks[i]);
  EXPECT_EQ(0u, shield()->liveCount("MemShieldTest.Table"));
}

TEST_F(MemShieldTest, ConcurrentAllocationAndFreeKeepExactCounts) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  static const char* const kNames[] = {"MemShieldTest.ConcA", "MemShieldTest.ConcB", "MemShieldTest.ConcC"};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<Small*> mine;
      for (int i = 0; i < kRounds; ++i) {
        if (mine.empty() || rng() % 3 != 0) {
          mine.push_back(ASYNC_NEW(Small, kNames[rng() % 3], i));
        } else {
          const size_t k = rng() % mine.size();
          std::swap(mine[k], mine.back());
          ASYNC_DELETE(mine.back());
          mine.pop_back();
        }
      }
      for (Small* s : mine) ASYNC_DELETE(s);
    });
  }
  for (std::thread& th : threads) th.join();
  for (const char* name : kNames) {
    EXPECT_EQ(0u, shield()->liveCount(name)) << name;
    EXPECT_EQ(0u, shield()->liveBytes(name)) << name;
  }
}

// Each of 4 threads allocates blocks under its own name and hands every one to the next thread,
// which frees it; all 4 also free what the previous one handed them. Halfway, with every thread
// stopped at a barrier, the counts and bytes per name (and the report's lines) are exact.
TEST_F(MemShieldTest, CountsStayExactWhileThreadsFreeEachOthersBlocks) {
  constexpr int kThreads = 4;
  constexpr int kPerPhase = 5000;
  static const char* const kNames[kThreads] = {"MemShieldTest.CrossA", "MemShieldTest.CrossB",
                                               "MemShieldTest.CrossC", "MemShieldTest.CrossD"};
  LockedBlocks handoffs[kThreads];  // handoffs[t]: blocks thread t frees
  std::mutex phaseMutex;
  std::condition_variable phaseCond;
  int arrived = 0;
  bool resume = false;
  auto freeHanded = [&](int t, size_t keep) {
    for (;;) {
      Small* s;
      {
        std::lock_guard<std::mutex> lock(handoffs[t].m_mutex);
        if (handoffs[t].m_blocks.size() <= keep) return;
        s = handoffs[t].m_blocks.front();
        handoffs[t].m_blocks.pop_front();
      }
      ASYNC_DELETE(s);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      LockedBlocks& next = handoffs[(t + 1) % kThreads];
      for (int phase = 0; phase < 2; ++phase) {
        for (int i = 0; i < kPerPhase; ++i) {
          Small* s = ASYNC_NEW(Small, kNames[t], i);
          std::lock_guard<std::mutex> lock(next.m_mutex);
          next.m_blocks.push_back(s);
        }
        if (phase == 0) {
          // Free all but 1000 of what was handed over so far, then wait for the check.
          freeHanded(t, 1000);
          std::unique_lock<std::mutex> lock(phaseMutex);
          ++arrived;
          phaseCond.notify_all();
          phaseCond.wait(lock, [&] { return resume; });
        }
      }
    });
  }
  {
    std::unique_lock<std::mutex> lock(phaseMutex);
    ASSERT_TRUE(phaseCond.wait_for(lock, std::chrono::seconds(60), [&] { return arrived == kThreads; }));
  }
  // Thread t's blocks wait in handoffs[t + 1]; thread t + 1 may not have freed down to 1000 yet
  // when it arrived (the producer kept adding), so count what is left there.
  const std::string report = shield()->reportString();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(kNames[t]);
    size_t left;
    {
      std::lock_guard<std::mutex> lock(handoffs[(t + 1) % kThreads].m_mutex);
      left = handoffs[(t + 1) % kThreads].m_blocks.size();
    }
    EXPECT_EQ(left, shield()->liveCount(kNames[t]));
    EXPECT_EQ(left * sizeof(Small), shield()->liveBytes(kNames[t]));
    const auto snap = shield()->snapshot();
    EXPECT_EQ(left, snap.at(kNames[t]).m_liveCount);
    EXPECT_EQ(left * sizeof(Small), snap.at(kNames[t]).m_liveBytes);
    EXPECT_EQ(static_cast<u64>(kPerPhase), snap.at(kNames[t]).m_totalAllocs);
    EXPECT_NE(std::string::npos,
              report.find(std::string("  ") + kNames[t] + " " + std::to_string(left) + " " +
                          std::to_string(left * sizeof(Small)) + " " + std::to_string(kPerPhase) + "\n"))
        << report;
  }
  {
    std::lock_guard<std::mutex> lock(phaseMutex);
    resume = true;
    phaseCond.notify_all();
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) freeHanded(t, 0);
  for (const char* name : kNames) {
    EXPECT_EQ(0u, shield()->liveCount(name)) << name;
    EXPECT_EQ(0u, shield()->liveBytes(name)) << name;
    EXPECT_EQ(2u * kPerPhase, shield()->snapshot().at(name).m_totalAllocs) << name;
  }
}

// Pointers that lie inside the service's own memory but are not the start of a live object: one
// line each, the block they point into stays live and unchanged, nothing is counted.
TEST_F(MemShieldTest, PointerInsideABlockIsUnknownAndLeftAlone) {
  struct Filled {
    unsigned char m_bytes[100];
  };
  Filled* block = ASYNC_NEW(Filled, "MemShieldTest.Interior");
  std::memset(block->m_bytes, 0x6b, sizeof(block->m_bytes));
  Filled* freed = ASYNC_NEW(Filled, "MemShieldTest.Interior");
  ASYNC_DELETE(freed);
  unsigned char* base = block->m_bytes;
  // Slabs are 64 KiB and arenas 256 MiB, each aligned to its size; the block's arena is the one
  // in use, so its last slab is not handed out yet.
  const uintptr_t slabStart = reinterpret_cast<uintptr_t>(block) & ~uintptr_t(64 * 1024 - 1);
  const uintptr_t arenaEnd = (reinterpret_cast<uintptr_t>(block) | ((uintptr_t(256) << 20) - 1)) + 1;
  struct Case {
    const char* name;
    void* ptr;
  };
  const Case cases[] = {
      {"inside the object", base + 16},
      {"not 16-byte aligned", base + 8},
      {"the block's header", base - 16},
      {"a freed block", freed},
      {"the start of the block's slab", reinterpret_cast<void*>(slabStart)},
      {"the live words after the slab's header", reinterpret_cast<void*>(slabStart + 64)},
      {"the last slab of the block's arena, not handed out",
       reinterpret_cast<void*>(arenaEnd - 64 * 1024 + 32 * 1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture capture(DebugLevel);
    shield()->freeAndUnregister(c.ptr, "Interior.cpp", 2);
    EXPECT_FALSE(shield()->verifyPtr(c.ptr, "Interior.cpp", 1));
    shield()->freeAndCount(c.ptr);
    EXPECT_EQ((std::vector<std::string>{
                  "freeAndUnregister: unknown pointer " + pointerText(c.ptr) + " freed at Interior.cpp:2",
                  "verifyPtr: unknown pointer " + pointerText(c.ptr) + " freed at Interior.cpp:1",
                  "freeAndCount: unknown pointer " + pointerText(c.ptr)}),
              capture->texts());
    EXPECT_EQ(1u, shield()->liveCount("MemShieldTest.Interior"));
  }
  ASSERT_TRUE(shield()->verifyPtr(block, "Interior.cpp", 4));
  for (unsigned char b : block->m_bytes) ASSERT_EQ(0x6b, b);
  ASYNC_DELETE(block);
  EXPECT_EQ(0u, shield()->liveCount("MemShieldTest.Interior"));
}

// Blocks outlive the thread that allocated them, and are freed from another thread afterwards;
// a block freed twice across threads gives one line the second time.
TEST_F(MemShieldTest, BlocksOfAnEndedThreadAreFreedFromAnother) {
  std::vector<Small*> blocks;
  std::thread([&blocks] {
    for (int i = 0; i < 3000; ++i) blocks.push_back(ASYNC_NEW(Small, "MemShieldTest.Orphan", i));
  }).join();
  EXPECT_EQ(3000u, shield()->liveCount("MemShieldTest.Orphan"));
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(i, blocks[i]->m_value);
  for (Small* s : blocks) ASYNC_DELETE(s);
  EXPECT_EQ(0u, shield()->liveCount("MemShieldTest.Orphan"));
  EXPECT_EQ(0u, shield()->liveBytes("MemShieldTest.Orphan"));
  Small* twice = nullptr;
  std::thread([&twice] { twice = ASYNC_NEW(Small, "MemShieldTest.Orphan", 1); }).join();
  std::thread([twice] { ASYNC_DELETE(twice); }).join();
  ScopedLogCapture capture(DebugLevel);
  shield()->freeAndUnregister(twice, "Orphan.cpp", 9);
  EXPECT_EQ((std::vector<std::string>{"freeAndUnregister: unknown pointer " + pointerText(twice) +
                                      " freed at Orphan.cpp:9"}),
            capture->texts());
  EXPECT_EQ(0u, shield()->liveCount("MemShieldTest.Orphan"));
}

#if !defined(__SANITIZE_ADDRESS__)
// Blocks one thread frees for another come back to their owner: a second round of allocations
// of the same size on the owner's thread reuses them instead of taking new memory.
TEST_F(MemShieldTest, BlocksFreedOnAnotherThreadAreReusedByTheirOwner) {
  struct Rare {
    char m_bytes[7000];
  };
  constexpr int kBlocks = 1000;
  std::mutex mutex;
  std::condition_variable cond;
  std::vector<Rare*> handed;
  int round = 0;  // 1: first round handed over; 2: freed; 3: second round done
  std::set<void*> first, second;
  std::thread owner([&] {
    for (int r = 0; r < 2; ++r) {
      std::vector<Rare*> mine;
      for (int i = 0; i < kBlocks; ++i) mine.push_back(ASYNC_NEW(Rare, "MemShieldTest.Rare"));
      std::unique_lock<std::mutex> lock(mutex);
      for (Rare* p : mine) (r == 0 ? first : second).insert(p);
      handed = mine;
      round = r == 0 ? 1 : 3;
      cond.notify_all();
      if (r == 0) cond.wait(lock, [&] { return round == 2; });
    }
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(60), [&] { return round == 1; }));
  }
  // Freed on a thread that then ends, which hands back what its batches still hold.
  std::thread([&] {
    for (Rare* p : handed) ASYNC_DELETE(p);
  }).join();
  {
    std::unique_lock<std::mutex> lock(mutex);
    round = 2;
    cond.notify_all();
    ASSERT_TRUE(cond.wait_for(lock, std::chrono::seconds(60), [&] { return round == 3; }));
  }
  owner.join();
  size_t reused = 0;
  for (void* p : second) reused += first.count(p);
  EXPECT_EQ(static_cast<size_t>(kBlocks), reused);
  for (Rare* p : handed) ASYNC_DELETE(p);
  EXPECT_EQ(0u, shield()->liveCount("MemShieldTest.Rare"));
}
#endif

// Four threads in a ring each hand the next one blocks under their own name while the main thread
// reads the counts: a read taken while blocks move between heaps never shows more live blocks or
// bytes than were ever allocated (a count summed over heaps read one after another must not wrap
// below zero when a block is allocated on a heap already read and freed on one read later).
TEST_F(MemShieldTest, CountsReadWhileBlocksMoveBetweenThreadsStayInRange) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300000;
  static const char* const kNames[kThreads] = {"MemShieldTest.MoveA", "MemShieldTest.MoveB",
                                               "MemShieldTest.MoveC", "MemShieldTest.MoveD"};
  LockedBlocks lanes[kThreads];  // lanes[t]: blocks allocated by thread t, freed by thread t + 1
  std::atomic<int> running{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      LockedBlocks& mine = lanes[t];
      LockedBlocks& previous = lanes[(t + kThreads - 1) % kThreads];
      for (int i = 0; i < kRounds; ++i) {
        Small* s = ASYNC_NEW(Small, kNames[t], i);
        {
          std::lock_guard<std::mutex> lock(mine.m_mutex);
          mine.m_blocks.push_back(s);
        }
        Small* other = nullptr;
        {
          std::lock_guard<std::mutex> lock(previous.m_mutex);
          if (!previous.m_blocks.empty()) {
            other = previous.m_blocks.front();
            previous.m_blocks.pop_front();
          }
        }
        if (other) ASYNC_DELETE(other);
      }
      running.fetch_sub(1);
    });
  }
  u64 worstCount = 0, worstBytes = 0;
  while (running.load() > 0) {
    for (const char* name : kNames) {
      worstCount = std::max(worstCount, shield()->liveCount(name));
      worstBytes = std::max(worstBytes, shield()->liveBytes(name));
    }
  }
  for (std::thread& th : threads) th.join();
  for (LockedBlocks& lane : lanes)
    for (Small* s : lane.m_blocks) ASYNC_DELETE(s);
  EXPECT_LE(worstCount, static_cast<u64>(kRounds));
  EXPECT_LE(worstBytes, static_cast<u64>(kRounds) * sizeof(Small));
}

// Thousands of short threads allocate, leave most blocks live and end; others free them later,
// while new threads take over the ended threads' heaps. No block is lost or counted twice, and
// the memory taken stays that of the blocks alive at once.
TEST_F(MemShieldTest, ShortThreadsLeavingBlocksToOthersKeepExactCounts) {
  constexpr int kWaves = 40;
  constexpr int kThreadsPerWave = 50;
  constexpr int kPerThread = 200;
  static const char* const kName = "MemShieldTest.Churn";
  std::mutex mutex;
  std::vector<Small*> left;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<Small*> older;
    {
      std::lock_guard<std::mutex> lock(mutex);
      older.swap(left);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreadsPerWave; ++t) {
      threads.emplace_back([&, t] {
        std::vector<Small*> mine;
        for (int i = 0; i < kPerThread; ++i) mine.push_back(ASYNC_NEW(Small, kName, i));
        // Free a tenth here and a share of the last wave's blocks (owned by ended threads).
        for (int i = 0; i < kPerThread / 10; ++i) {
          ASYNC_DELETE(mine.back());
          mine.pop_back();
        }
        for (size_t i = t; i < older.size(); i += kThreadsPerWave) ASYNC_DELETE(older[i]);
        std::lock_guard<std::mutex> lock(mutex);
        left.insert(left.end(), mine.begin(), mine.end());
      });
    }
    for (std::thread& th : threads) th.join();
    ASSERT_EQ(left.size(), shield()->liveCount(kName)) << "wave " << wave;
    ASSERT_EQ(left.size() * sizeof(Small), shield()->liveBytes(kName)) << "wave " << wave;
  }
  std::set<Small*> distinct(left.begin(), left.end());
  EXPECT_EQ(left.size(), distinct.size());
  for (Small* s : left) ASYNC_DELETE(s);
  EXPECT_EQ(0u, shield()->liveCount(kName));
}

// A child forked while other threads are inside the service (making names, reading counts,
// taking fresh heaps and slabs, allocating large objects) can allocate, free and read counts
// itself: no lock of the service is left held in it by a thread that does not exist there.
// Not under AddressSanitizer: its runtime can leave such a child waiting on a lock of its own
// while it starts a thread.
TEST_F(MemShieldTest, ChildForkedWhileThreadsAllocateCanAllocate) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's runtime is not fork-safe while threads start";
#endif
  constexpr int kForks = 100;
  struct Large {
    char m_bytes[9000];
  };
  std::atomic<bool> stop{false};
  std::vector<std::thread> hammers;
  for (int t = 0; t < 3; ++t) {
    hammers.emplace_back([&stop, t] {
      for (int i = 0; !stop.load(); ++i) {
        (void)MemShield::instance()->snapshot();
        Large* large = ASYNC_NEW(Large, "MemShieldTest.ForkLarge");
        ASYNC_DELETE(large);
        std::thread([t, i] {
          const std::string name = "MemShieldTest.ForkName" + std::to_string((t * 7 + i) % 50);
          ASYNC_DELETE(ASYNC_NEW(Small, name.c_str(), i));
        }).join();
      }
    });
  }
  int hung = 0, failed = 0;
  for (int f = 0; f < kForks && hung == 0; ++f) {
    const pid_t pid = ::fork();
    ASSERT_NE(-1, pid);
    if (pid == 0) {
      // A name new in the child, a large object and a count read: the names', large blocks' and
      // heaps' locks. (No thread is started: a sanitizer may refuse that after such a fork.)
      const std::string name = "MemShieldTest.ForkChild" + std::to_string(f);
      Large* large = ASYNC_NEW(Large, name.c_str());
      Small* small = ASYNC_NEW(Small, name.c_str(), 1);
      const bool counted = MemShield::instance()->liveCount(name) == 2;
      ASYNC_DELETE(small);
      ASYNC_DELETE(large);
      std::_Exit(counted ? 0 : 1);
    }
    int status = 0;
    const bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10000);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ++hung;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
    }
  }
  stop.store(true);
  for (std::thread& th : hammers) th.join();
  EXPECT_EQ(0, hung);
  EXPECT_EQ(0, failed);
}

// A thread's own destructors may allocate and free once the service gave up the thread's heap
// (a pthread key created after the service's runs its destructor later): the blocks it frees go
// back to the heap now waiting for another thread, those it allocates come from the shared heap,
// and threads starting meanwhile take over the given-up heaps. Every count stays exact.
struct ExitHandover {
  std::mutex m_mutex;
  std::vector<Small*> m_blocks;
};
ExitHandover g_exitHandover;

void allocateAtThreadExit(void* value) {
  auto* own = static_cast<std::vector<Small*>*>(value);
  for (Small* s : *own) ASYNC_DELETE(s);
  delete own;
  std::vector<Small*> made;
  for (int i = 0; i < 100; ++i) made.push_back(ASYNC_NEW(Small, "MemShieldTest.AtExit", i));
  for (int i = 0; i < 50; ++i) {
    ASYNC_DELETE(made.back());
    made.pop_back();
  }
  std::lock_guard<std::mutex> lock(g_exitHandover.m_mutex);
  g_exitHandover.m_blocks.insert(g_exitHandover.m_blocks.end(), made.begin(), made.end());
}

TEST_F(MemShieldTest, DestructorsRunAfterTheThreadsHeapWasGivenUpMayAllocate) {
  constexpr int kThreads = 64;
  static const char* const kName = "MemShieldTest.AtExit";
  ASYNC_DELETE(ASYNC_NEW(Small, kName, 0));  // the service's key exists before ours
  pthread_key_t key;
  ASSERT_EQ(0, pthread_key_create(&key, allocateAtThreadExit));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([key] {
      auto* own = new std::vector<Small*>();
      for (int i = 0; i < 50; ++i) own->push_back(ASYNC_NEW(Small, kName, i));
      pthread_setspecific(key, own);
    });
    if (t % 8 == 7) {
      for (std::thread& th : threads) th.join();
      threads.clear();
    }
  }
  for (std::thread& th : threads) th.join();
  pthread_key_delete(key);
  std::lock_guard<std::mutex> lock(g_exitHandover.m_mutex);
  EXPECT_EQ(g_exitHandover.m_blocks.size(), shield()->liveCount(kName));
  EXPECT_EQ(g_exitHandover.m_blocks.size() * sizeof(Small), shield()->liveBytes(kName));
  EXPECT_EQ(static_cast<size_t>(kThreads) * 50, g_exitHandover.m_blocks.size());
  for (size_t i = 0; i < g_exitHandover.m_blocks.size(); ++i)
    ASSERT_EQ(static_cast<int>(i % 50), g_exitHandover.m_blocks[i]->m_value);
  for (Small* s : g_exitHandover.m_blocks) ASYNC_DELETE(s);
  g_exitHandover.m_blocks.clear();
  EXPECT_EQ(0u, shield()->liveCount(kName));
  EXPECT_EQ(0u, shield()->liveBytes(kName));
}

// Past 65,535 distinct names every further name is counted under "(other names)": allocations
// under them still succeed, are counted and freed, and the names already known keep their own.
void moreNamesThanTheTableChild() {
  constexpr int kNames = 70000;
  std::vector<std::string> names;
  names.reserve(kNames);
  for (int i = 0; i < kNames; ++i) names.push_back("MemShieldTest.Many" + std::to_string(i));
  std::vector<void*> blocks;
  for (const std::string& name : names)
    blocks.push_back(MemShield::instance()->allocAndRegister(24, 0, name.c_str(), "Many.cpp", 1));
  void* known = MemShield::instance()->allocAndRegister(24, 0, names[0].c_str(), "Many.cpp", 2);
  const auto snap = MemShield::instance()->snapshot();
  u64 live = 0;
  for (const auto& entry : snap)
    if (entry.first.rfind("MemShieldTest.Many", 0) == 0 || entry.first == "(other names)")
      live += entry.second.m_liveCount;
  if (snap.size() != 65536 || live != kNames + 1u) std::_Exit(3);
  if (MemShield::instance()->liveCount(names[0]) != 2 ||
      MemShield::instance()->liveCount("(other names)") == 0)
    std::_Exit(4);
  for (void* b : blocks) MemShield::instance()->freeVerified(b, "Many.cpp", 3);
  MemShield::instance()->freeVerified(known, "Many.cpp", 4);
  for (const auto& entry : MemShield::instance()->snapshot())
    if (entry.second.m_liveCount != 0 || entry.second.m_liveBytes != 0) std::_Exit(5);
  std::_Exit(0);
}

TEST(MemShieldNamesDeathTest, NamesPastTheTableAreCountedTogether) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(moreNamesThanTheTableChild(), ::testing::ExitedWithCode(0), "");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Under an address-space limit that leaves no room for another arena, 8 KiB objects past the
// current arena come from malloc: every allocation succeeds, counts stay exact, and the refusal
// is said once, not retried by every allocation.
void refusedArenaChild() {
  long vmKb = 0;
  {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key)
      if (key == "VmSize:") {
        status >> vmKb;
        break;
      }
  }
  const rlim_t limit = static_cast<rlim_t>(vmKb) * 1024 + (rlim_t(192) << 20);
  const rlimit lim{limit, limit};
  if (vmKb <= 0 || ::setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(2);
  static const char* const kName = "MemShieldTest.NoArena";
  std::vector<void*> blocks;
  blocks.reserve(50000);
  ScopedLogCapture capture(WarnLevel);
  // An arena holds 4096 slabs of 7 such objects: the next one is needed within this bound.
  while (blocks.size() < 40000 && capture->texts().empty())
    blocks.push_back(MemShield::instance()->allocAndRegister(8192, 0, kName, "NoArena.cpp", 1));
  for (int i = 0; i < 2000; ++i)
    blocks.push_back(MemShield::instance()->allocAndRegister(8192, 0, kName, "NoArena.cpp", 2));
  const std::vector<std::string> lines = capture->texts();
  for (const std::string& line : lines) std::fprintf(stderr, "line: %s\n", line.c_str());
  if (lines.size() != 1) std::_Exit(3);
  if (MemShield::instance()->liveCount(kName) != blocks.size()) std::_Exit(4);
  for (void* b : blocks) std::memset(b, 0x5a, 8192);
  for (void* b : blocks) MemShield::instance()->freeVerified(b, "NoArena.cpp", 3);
  if (MemShield::instance()->liveCount(kName) != 0 || capture->texts().size() != 1) std::_Exit(5);
  std::_Exit(0);
}

TEST(MemShieldArenaDeathTest, RefusedArenaFallsBackToMallocWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(refusedArenaChild(), ::testing::ExitedWithCode(0),
              "line: could not reserve 256 MiB of address space for tracked objects: .*; objects up to 8 KiB "
              "come from malloc");
}
#endif

#ifdef MADV_POPULATE_WRITE
// A kernel older than the one that knows MADV_POPULATE_WRITE, or one out of memory, refuses the
// pre-fault of a busy class's next slab. The child makes every such madvise fail with EINVAL (a
// seccomp filter, the other madvise calls pass) and rolls one class through several slabs with
// errno set to a value of its own before each allocation: the blocks are handed out and usable,
// and errno is what the caller left there, as an allocation that succeeds must leave it.
void refusedPreFaultChild() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_madvise, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MADV_POPULATE_WRITE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
    std::_Exit(2);
  // The filter is in place: a pre-fault is refused as an old kernel refuses it.
  char probe[4096] __attribute__((aligned(4096)));
  if (::madvise(probe, sizeof(probe), MADV_POPULATE_WRITE) == 0 || errno != EINVAL) std::_Exit(3);
  static const char* const kName = "MemShieldTest.RefusedPreFault";
  std::vector<void*> blocks;
  // Seven 8 KiB blocks fill a slab: 70 of them take ten slabs of the class.
  for (int i = 0; i < 70; ++i) {
    errno = EDOM;
    blocks.push_back(MemShield::instance()->allocAndRegister(8192, 0, kName, "PreFault.cpp", 1));
    if (errno != EDOM) {
      std::fprintf(stderr, "errno %d after allocation %d\n", errno, i);
      std::_Exit(4);
    }
  }
  for (void* b : blocks) std::memset(b, 0x5a, 8192);
  if (MemShield::instance()->liveCount(kName) != blocks.size()) std::_Exit(5);
  for (void* b : blocks) MemShield::instance()->freeVerified(b, "PreFault.cpp", 2);
  std::_Exit(0);
}

TEST(MemShieldPreFaultDeathTest, RefusedPreFaultLeavesErrnoAndTheBlocksAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(refusedPreFaultChild(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
