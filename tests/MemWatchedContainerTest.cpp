// Tests of infra/MemWatchedContainer.h and infra/StlMemShiledContainer.h: registration for the
// container's lifetime, counts per name, inline name truncation, and registration racing the
// report on other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <list>
#include <memory>
#include <thread>
#include <vector>

#include "AsyncTestFixture.h"
#include "MemWatchedContainer.h"
#include "OptimizedList.h"
#include "StlMemShiledContainer.h"

namespace {

// Checks that a container shows up in the watch database from construction to destruction and that
// entries sharing a name are added up. Cases build containers in an inner scope or a vector, then
// read them back through itemsOf and containersOf, which take a fresh snapshot per call. The cases
// share one database, so each uses its own names to keep its counts apart.
MemWatchedContainerDatabase* db() { return MemWatchedContainerDatabase::instance(); }

// An unknown name also gives 0, so only containersOf can tell an empty container from an
// unregistered one.
size_t itemsOf(const std::string& name) {
  const auto snap = db()->snapshot();
  auto it = snap.find(name);
  return it == snap.end() ? 0 : it->second.m_items;
}

size_t containersOf(const std::string& name) {
  const auto snap = db()->snapshot();
  auto it = snap.find(name);
  return it == snap.end() ? 0 : it->second.m_containers;
}

class MemWatchedContainerTest : public AsyncTestFixture {};

TEST_F(MemWatchedContainerTest, RegisteredForItsLifetimeWithItsItemCount) {
  const size_t before = db()->registeredCount();
  {
    StlMemShiledContainer<std::vector<int>> v("WatchTest.Vector", sizeof(int), 24);
    StlMemShiledContainer<OptimizedList<int>> l(std::string("WatchTest.List"));
    EXPECT_EQ(before + 2, db()->registeredCount());
    EXPECT_STREQ("WatchTest.Vector", v.getName());
    EXPECT_EQ(sizeof(int), v.getItemSize());
    EXPECT_EQ(24u, v.getOverheadSize());
    v.push_back(1);
    v.push_back(2);
    l.push_back(3);
    EXPECT_EQ(2u, itemsOf("WatchTest.Vector"));
    EXPECT_EQ(1u, itemsOf("WatchTest.List"));
    l.pop_front();
    EXPECT_EQ(0u, itemsOf("WatchTest.List"));
    EXPECT_EQ(1u, containersOf("WatchTest.List"));
  }
  EXPECT_EQ(before, db()->registeredCount());
  EXPECT_EQ(0u, containersOf("WatchTest.Vector"));
}

TEST_F(MemWatchedContainerTest, ContainersOfOneNameAreSummed) {
  std::vector<std::unique_ptr<StlMemShiledContainer<std::deque<int>>>> many;
  // Container i gets i items, so the first stays empty and the sum is 0 + 1 + ... + 39 = 780.
  for (int i = 0; i < 40; ++i) {
    many.emplace_back(new StlMemShiledContainer<std::deque<int>>("WatchTest.Summed"));
    for (int k = 0; k < i; ++k) many.back()->push_back(k);
  }
  EXPECT_EQ(40u, containersOf("WatchTest.Summed"));
  EXPECT_EQ(40u * 39u / 2u, itemsOf("WatchTest.Summed"));
  // Out of registration order, so unlinking is tested at the head, middle and tail of shards.
  for (size_t i = 0; i < many.size(); i += 2) many[i].reset();
  // Even indices 0 to 38 are gone; their null slots stay in the vector until clear() destroys the
  // other 20.
  EXPECT_EQ(20u, containersOf("WatchTest.Summed"));
  many.clear();
  EXPECT_EQ(0u, containersOf("WatchTest.Summed"));
}

TEST_F(MemWatchedContainerTest, LongNamesAreTruncatedInline) {
  const std::string longName = std::string(47, 'a') + "-tail beyond the limit";
  StlMemShiledContainer<std::list<int>> c(longName);
  // Only the first 47 characters are kept, so the lookup and the report below must use the cut
  // name.
  EXPECT_EQ(std::string(47, 'a'), c.getName());
  EXPECT_EQ(1u, containersOf(std::string(47, 'a')));
  std::ostringstream report;
  db()->report(report);
  EXPECT_NE(std::string::npos, report.str().find("  " + std::string(47, 'a') + " 1 0\n")) << report.str();
}

// Has no destructor that unregisters, so ~MemWatchedContainer must do it. By then the derived part
// is gone and getItemCount no longer dispatches to this override.
class ForgetfulContainer : public MemWatchedContainer {
 public:
  ForgetfulContainer() : MemWatchedContainer("WatchTest.Forgetful", 0, 0) {
    MemWatchedContainerDatabase::instance()->registerContainer(this);
  }
  std::size_t getItemCount() override { return 0; }
};

TEST_F(MemWatchedContainerTest, BaseDestructorUnregistersAContainerThatDidNot) {
  {
    ForgetfulContainer c;
    EXPECT_EQ(1u, containersOf("WatchTest.Forgetful"));
  }
  EXPECT_EQ(0u, containersOf("WatchTest.Forgetful"));
}

TEST_F(MemWatchedContainerTest, RegistrationRacesTheReport) {
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    while (!stop.load()) {
      // A loose bound: the three builders hold at most three WatchTest.Race containers at any
      // moment.
      for (const auto& entry : db()->snapshot()) EXPECT_LE(entry.second.m_containers, 1000000u);
    }
  });
  std::vector<std::thread> builders;
  for (int t = 0; t < 3; ++t) {
    builders.emplace_back([] {
      for (int i = 0; i < 20000; ++i) {
        StlMemShiledContainer<std::vector<int>> c("WatchTest.Race");
        c.push_back(i);
      }
    });
  }
  for (std::thread& b : builders) b.join();
  // Set only after the builders are joined, so the reporter overlaps all their work, and before
  // reporter.join(), which would otherwise never return.
  stop = true;
  reporter.join();
  EXPECT_EQ(0u, containersOf("WatchTest.Race"));
}

}  // namespace
