// Tests of infra/PriorityQueue.h: strict level order, resume positions, byte counts and watermarks,
// the statistics line and its interval, the range checks, and the registration with the memory
// report.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "AsyncTestFixture.h"
#include "MemWatchedContainer.h"
#include "PriorityQueue.h"
#include "Timer.h"
#include "Tweaks.h"

namespace {

// Drives a PriorityQueue of item pointers through its public calls and checks what comes out, what
// is counted and what is logged. The fixture owns the items while the queues hold pointers to
// them, so a test can change an item's size or eligibility after it was queued. Several tests also
// reach into the queue's members: they compare a level's resume iterator with the end of its list,
// or set the last print time to decide whether the next call writes a statistics line. Later tests
// switch to items linked through their own hook, ending with death tests for queuing one twice.
struct TestItem {
  u32 getItemSizeBytes() const { return m_sizeBytes; }
  u64 getAllowenceContext() const { return m_context; }
  bool isAllowed() const { return m_allowed; }

  int m_id;
  u32 m_sizeBytes;
  u64 m_context;
  bool m_allowed;
};

typedef PriorityQueue<TestItem*> TestQueue;

// Reads the timer singleton so that a last print time set from it counts as "just printed", and
// the interval has not yet run out.
u64 nowMs() { return Singleton<ITimer, Timer>::instance()->getTimestampMs(); }

// Both predicates have the signature the extract, copy and move calls expect. This one ignores the
// context argument, so tests pass 0 for it.
bool isEven(TestItem*& item, u64) { return item->m_id % 2 == 0; }
bool hasContext(TestItem*& item, u64 context) { return item->m_context == context; }

class PriorityQueueTest : public AsyncTestFixture {
 protected:
  // Returns a pointer into a deque, whose push_back leaves the addresses of earlier elements
  // valid. With a vector, a later call could reallocate and leave queued pointers dangling.
  TestItem* item(int id, u32 sizeBytes = 0, u64 context = 0, bool allowed = true) {
    m_items.push_back(TestItem{id, sizeBytes, context, allowed});
    return &m_items.back();
  }

  // Ids and levels in the order dequeue hands them out until it answers false.
  std::vector<std::pair<int, u32>> drain(TestQueue& queue) {
    // The outputs are read only after dequeue answered true, since a false answer leaves them as
    // they were.
    std::vector<std::pair<int, u32>> out;
    TestItem* got = nullptr;
    u32 level = 0;
    while (queue.dequeue(got, level)) out.push_back({got->m_id, level});
    return out;
  }

  static std::vector<int> ids(const TestQueue::ItemList& items) {
    std::vector<int> out;
    for (TestItem* i : items) out.push_back(i->m_id);
    return out;
  }

  // Texts of the statistics lines captured so far.
  static std::vector<std::string> statsLines(ScopedLogCapture& capture) {
    // Selects by the logging function's name, so other records at the captured level do not
    // disturb the comparison.
    std::vector<std::string> out;
    for (const LogRecord& r : capture->records()) {
      if (r.m_function == "PriorityQueue::printStatsIfNeeded") out.push_back(r.m_text);
    }
    return out;
  }

  // True when an AssertLevel line " PriorityQueue.h <line>: <tail>" was captured.
  static bool hasSoftAssertion(ScopedLogCapture& capture, const std::string& tail) {
    for (const std::string& text : capture->textsAt(AssertLevel)) {
      const std::string head = " PriorityQueue.h ";
      // The length test must come before the subtraction below: for a text shorter than the tail,
      // text.size() - tail.size() would wrap. The line number between head and tail is not
      // compared, so edits to the header do not break the tests.
      if (text.compare(0, head.size(), head) != 0 || text.size() < tail.size()) continue;
      if (text.compare(text.size() - tail.size(), tail.size(), tail) == 0) return true;
    }
    return false;
  }

  // Belongs to the fixture, so it outlives the queues, which are locals of the test bodies.
  std::deque<TestItem> m_items;
};

TEST_F(PriorityQueueTest, DequeueOnEmptyQueueAnswersFalseAndWritesNothing) {
  TestQueue queue(3, "PriorityQueueTest.Empty", false);
  // A real pointer and an odd level number make a stray write visible; starting from null and 0
  // could hide one.
  TestItem* sentinel = item(-1);
  TestItem* got = sentinel;
  u32 level = 77;
  EXPECT_FALSE(queue.dequeue(got, level));
  EXPECT_EQ(got, sentinel);
  EXPECT_EQ(level, 77u);
  EXPECT_FALSE(queue.dequeue(got));
  EXPECT_FALSE(queue.peak_head(got, level));
  EXPECT_EQ(queue.getCurPriority(), 0u);
  EXPECT_TRUE(queue.empty());
}

TEST_F(PriorityQueueTest, ServesHighestLevelFirstAndEachLevelInArrivalOrder) {
  TestQueue queue(3, "PriorityQueueTest.Order", false);
  // By level this gives 5 at level 2, then 2 and 4 at level 1, then 1, 3 and 6 at level 0, which
  // is the order expected below.
  const std::vector<std::pair<int, u32>> enqueued = {{1, 0}, {2, 1}, {3, 0}, {4, 1}, {5, 2}, {6, 0}};
  for (const auto& e : enqueued) queue.enqueue(item(e.first), e.second);
  EXPECT_EQ(queue.getCurPriority(), 2u);

  TestItem* head = nullptr;
  u32 headLevel = 0;
  ASSERT_TRUE(queue.peak_head(head, headLevel));
  EXPECT_EQ(head->m_id, 5);
  EXPECT_EQ(headLevel, 2u);
  // All six are still there: peak_head reports the next item without taking it out.
  EXPECT_EQ(queue.getItemCount(), 6u);

  const std::vector<std::pair<int, u32>> expected = {{5, 2}, {2, 1}, {4, 1}, {1, 0}, {3, 0}, {6, 0}};
  EXPECT_EQ(drain(queue), expected);
  EXPECT_EQ(queue.getCurPriority(), 0u);
}

TEST_F(PriorityQueueTest, CurrentLevelFallsPastEmptyLevelsAndRisesOnlyThroughEnqueue) {
  TestQueue queue(4, "PriorityQueueTest.CurPriority", false);
  queue.enqueue(item(1), 3);
  queue.enqueue(item(2), 0);
  TestItem* got = nullptr;
  u32 level = 0;

  ASSERT_TRUE(queue.dequeue(got, level));
  EXPECT_EQ(level, 3u);
  // Level 3 is empty by now, yet the current level stays at 3. It drops during the next dequeue,
  // which has to search downwards for an item.
  EXPECT_EQ(queue.getCurPriority(), 3u);

  ASSERT_TRUE(queue.dequeue(got, level));
  EXPECT_EQ(level, 0u);
  EXPECT_EQ(queue.getCurPriority(), 0u);

  queue.enqueue(item(3), 2);
  EXPECT_EQ(queue.getCurPriority(), 2u);
  queue.enqueue(item(4), 1);
  // An enqueue below the current level leaves it alone; lowering it to 1 here would hide item 3 at
  // level 2.
  EXPECT_EQ(queue.getCurPriority(), 2u);
  const std::vector<std::pair<int, u32>> expected = {{3, 2}, {4, 1}};
  EXPECT_EQ(drain(queue), expected);
}

TEST_F(PriorityQueueTest, AnItemAppendedWhileTheResumePositionIsAtTheEndBecomesIt) {
  TestQueue queue(1, "PriorityQueueTest.Resume", false);
  // On an empty level the resume position equals the end of the list, the state in which the next
  // append has to set it.
  EXPECT_TRUE(queue.m_queueIt[0] == queue.m_queues[0].end());
  TestItem* first = item(1);
  queue.enqueue(first, 0);
  ASSERT_TRUE(queue.m_queueIt[0] != queue.m_queues[0].end());
  EXPECT_EQ(*queue.m_queueIt[0], first);
  queue.enqueue(item(2), 0);
  // The second append must not move the position, or the first item would be passed over without
  // having been examined.
  EXPECT_EQ(*queue.m_queueIt[0], first);
}

// An item found ineligible is walked past once and not looked at again until resetAllowedItems(),
// while items appended after it are still served.
TEST_F(PriorityQueueTest, SkippedItemsStayBehindTheResumePositionUntilReset) {
  TestQueue queue(1, "PriorityQueueTest.Skipped", false);
  TestItem* held = item(1, 0, 0, false);
  queue.enqueue(held, 0);
  queue.enqueue(item(2), 0);

  TestItem* got = nullptr;
  ASSERT_TRUE(queue.dequeue(got));
  EXPECT_EQ(got->m_id, 2);
  // The search passed item 1, took item 2 and stopped at the end of the level, with item 1 still
  // queued behind that position.
  EXPECT_TRUE(queue.m_queueIt[0] == queue.m_queues[0].end());

  held->m_allowed = true;
  // Making the item eligible is not enough, because dequeue starts at the resume position. The
  // queue therefore answers false while still counting one item.
  EXPECT_FALSE(queue.dequeue(got));
  EXPECT_EQ(queue.getItemCount(), 1u);

  // The position is at the end, so the appended item becomes the new resume position and is found
  // without a reset.
  queue.enqueue(item(3), 0);
  u32 level = 0;
  ASSERT_TRUE(queue.peak_head(got, level));
  EXPECT_EQ(got->m_id, 3);
  ASSERT_TRUE(queue.dequeue(got));
  EXPECT_EQ(got->m_id, 3);

  // Puts the resume position back at the front, so item 1 is examined again.
  queue.resetAllowedItems();
  ASSERT_TRUE(queue.dequeue(got));
  EXPECT_EQ(got, held);
  EXPECT_TRUE(queue.empty());
}

TEST_F(PriorityQueueTest, ItemsOfADisallowedContextAreNotHandedOut) {
  TestQueue queue(2, "PriorityQueueTest.Contexts", false);
  queue.enqueue(item(1, 0, 7), 1);
  queue.enqueue(item(2, 0, 0), 0);
  // The item itself stays allowed; it is its context, 7, that now bars it. Item 2 has context 0
  // and is unaffected.
  queue.m_disallowedContexts.insert(7);

  const std::vector<std::pair<int, u32>> first = {{2, 0}};
  EXPECT_EQ(drain(queue), first);
  EXPECT_EQ(queue.getCurPriority(), 0u);

  // Level 1 now lies above the current level: only a reset brings it back into view.
  queue.m_disallowedContexts.clear();
  EXPECT_EQ(drain(queue).size(), 0u);
  queue.resetAllowedItems();
  EXPECT_EQ(queue.getCurPriority(), 1u);
  const std::vector<std::pair<int, u32>> second = {{1, 1}};
  EXPECT_EQ(drain(queue), second);
}

TEST_F(PriorityQueueTest, StatisticsLineAfterFiveEnqueuesAndTwoDequeues) {
  ScopedLogCapture capture(InfoLevel);
  TestQueue queue(1, "ExecutionActionFeederQueue", true);
  // Marks a line as just printed, so the five enqueues and the first dequeue stay silent and the
  // watermarks build up undisturbed.
  queue.m_printIntervalTimeCounter.m_lastTime = nowMs();
  for (int i = 0; i < 5; ++i) queue.enqueue(item(i), 0);
  TestItem* got = nullptr;
  ASSERT_TRUE(queue.dequeue(got));
  EXPECT_TRUE(statsLines(capture).empty());

  // A last print time of 0 makes the interval look long past, so the next queue call writes the
  // line.
  queue.m_printIntervalTimeCounter.m_lastTime = 0;
  ASSERT_TRUE(queue.dequeue(got));

  std::vector<LogRecord> lines;
  for (const LogRecord& r : capture->records()) {
    if (r.m_function == "PriorityQueue::printStatsIfNeeded") lines.push_back(r);
  }
  ASSERT_EQ(lines.size(), 1u);
  // Five in and two out leave 3, so dequeue writes its line after the removal. The high mark is
  // the peak of 5, and the low mark is 0 because the queue started empty.
  EXPECT_EQ(lines[0].m_text, "(ExecutionActionFeederQueue)Q0:3 (0 B WM-H5 L0) ");
  EXPECT_EQ(lines[0].m_level, InfoLevel);
  EXPECT_EQ(lines[0].m_module, LogModuleCommon);

  // Bytes starts at 1 so that the 0 expected below proves it was written.
  std::size_t bytes = 1, high = 0, low = 0;
  queue.getPrioStats(0, bytes, high, low);
  EXPECT_EQ(bytes, 0u);
  // Printing restarts both watermarks from the present count, here 3, so the next line covers only
  // what happens after this one.
  EXPECT_EQ(high, 3u);
  EXPECT_EQ(low, 3u);
}

TEST_F(PriorityQueueTest, StatisticsLineListsLevelsFromTheHighestDownWithTheirBytes) {
  ScopedLogCapture capture(InfoLevel);
  TestQueue queue(3, "PriorityQueueTest.Levels", true);
  queue.m_printIntervalTimeCounter.m_lastTime = nowMs();
  queue.enqueue(item(1, 3), 0);
  queue.enqueue(item(2, 4), 0);
  queue.enqueue(item(3, 10), 2);
  TestItem* got = nullptr;
  ASSERT_TRUE(queue.dequeue(got));
  EXPECT_EQ(got->m_id, 3);
  // Level 0 holds 3 + 4 = 7 bytes; the 10 bytes of item 3 left level 2 together with it.
  EXPECT_EQ(queue.sizeBytes(0), 7u);
  EXPECT_EQ(queue.sizeBytes(2), 0u);

  // The line is written before the enqueue changes anything.
  queue.m_printIntervalTimeCounter.m_lastTime = 0;
  queue.enqueue(item(4, 5), 1);
  const std::vector<std::string> expected = {
      "(PriorityQueueTest.Levels)Q2:0 (0 B WM-H1 L0) Q1:0 (0 B WM-H0 L0) Q0:2 (7 B WM-H2 L0) "};
  // Item 4 is missing from Q1, as the line precedes its insertion. Q2 is empty but still shows the
  // high mark of 1 that item 3 left.
  EXPECT_EQ(statsLines(capture), expected);
  EXPECT_EQ(queue.sizeBytes(1), 5u);
}

TEST_F(PriorityQueueTest, NoStatisticsLineAndNoWatermarkResetWhenPrintingIsOff) {
  ScopedLogCapture capture(InfoLevel);
  TestQueue queue(1, "PriorityQueueTest.Quiet", false);
  for (int i = 0; i < 4; ++i) {
    // Makes a line due before each call, so the silence comes from the constructor's flag and not
    // from the interval.
    queue.m_printIntervalTimeCounter.m_lastTime = 0;
    queue.enqueue(item(i), 0);
  }
  TestItem* got = nullptr;
  for (int i = 0; i < 3; ++i) {
    queue.m_printIntervalTimeCounter.m_lastTime = 0;
    ASSERT_TRUE(queue.dequeue(got));
  }
  EXPECT_TRUE(statsLines(capture).empty());
  std::size_t bytes = 0, high = 0, low = 9;
  queue.getPrioStats(0, bytes, high, low);
  // Four in and three out leave one item. The marks still span the whole run, 0 to 4, because no
  // line was written to restart them. Low starts at 9 to show that it is written.
  EXPECT_EQ(high, 4u);
  EXPECT_EQ(low, 0u);
}

// The interval comes from the configuration key, unless verbose I/O logs are on when the queue is
// built, which shortens it to 500 ms whatever the key says.
TEST_F(PriorityQueueTest, PrintIntervalFollowsTheKeyAndVerboseLogs) {
  struct Case {
    const char* name;
    const char* keyValue;  // null: the key is not set
    bool verbose;
    u32 expectedIntervalMs;
  };
  const Case cases[] = {
      {"default", nullptr, false, 10000},
      {"configured", "1234", false, 1234},
      {"verbose overrides a longer key", "60000", true, 500},
      {"verbose with the default", nullptr, true, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.keyValue) Tweaks::instance()->set("t_QelPriorityQueuePrintIntervalMs", c.keyValue);
    DynamicTweaks::instance()->t_IOVerboseLogs = c.verbose;
    // Built while the key and the flag are in force. Both are put back straight afterwards, so the
    // checks below depend on what the constructor read and the next case starts from defaults.
    TestQueue queue(1, "PriorityQueueTest.Interval", true);
    DynamicTweaks::instance()->t_IOVerboseLogs = false;
    Tweaks::instance()->clear("t_QelPriorityQueuePrintIntervalMs");
    EXPECT_EQ(queue.m_printIntervalTimeCounter.m_msBetweenHits, c.expectedIntervalMs);

    // Turning verbose logs on later changes nothing: the flag is read at construction only.
    DynamicTweaks::instance()->t_IOVerboseLogs = !c.verbose;
    ScopedLogCapture capture(InfoLevel);
    queue.m_printIntervalTimeCounter.m_lastTime = nowMs();
    queue.enqueue(item(1), 0);
    EXPECT_TRUE(statsLines(capture).empty());
    // 600 ms lies between the shortened interval and the others: a 500 ms queue prints here, while
    // 1234 and 10000 do not. Had the flipped flag been read again, the outcomes would be reversed.
    queue.m_printIntervalTimeCounter.m_lastTime = nowMs() - 600;
    queue.enqueue(item(2), 0);
    DynamicTweaks::instance()->t_IOVerboseLogs = false;
    EXPECT_EQ(statsLines(capture).size(), c.expectedIntervalMs <= 600 ? 1u : 0u);
  }
}

TEST_F(PriorityQueueTest, OverriddenNameAppearsInLaterLinesOnly) {
  ScopedLogCapture capture(InfoLevel);
  TestQueue queue(1, "PriorityQueueTest.Before", true);
  // Writes a line although the last print time was not touched: a new queue counts as due for
  // printing. The line shows 0 items because it precedes the insertion.
  queue.enqueue(item(1), 0);
  queue.overridePrintedName("Renamed");
  queue.m_printIntervalTimeCounter.m_lastTime = 0;
  queue.enqueue(item(2), 0);

  const std::vector<std::string> expected = {"(PriorityQueueTest.Before)Q0:0 (0 B WM-H0 L0) ",
                                             "(Renamed)Q0:1 (0 B WM-H1 L0) "};
  EXPECT_EQ(statsLines(capture), expected);
  // The override changes the printed text alone; getName and the memory report keep the name given
  // at construction.
  EXPECT_STREQ(queue.getName(), "PriorityQueueTest.Before");
  const auto registered = MemWatchedContainerDatabase::instance()->snapshot();
  EXPECT_EQ(registered.count("PriorityQueueTest.Before"), 1u);
  EXPECT_EQ(registered.count("Renamed"), 0u);
}

TEST_F(PriorityQueueTest, RegisteredWithTheMemoryReportForItsLifetime) {
  const std::string name = "PriorityQueueTest.Registry";
  {
    // Lives in an inner block, so its destructor has run before the second snapshot is taken.
    TestQueue queue(2, name, false);
    // The stored item is a pointer, so this is the pointer's size on a 64-bit build and not the
    // size of a TestItem.
    EXPECT_EQ(queue.getItemSize(), 8u);
    for (int i = 0; i < 5; ++i) queue.enqueue(item(i), i % 2);
    TestItem* got = nullptr;
    ASSERT_TRUE(queue.dequeue(got));
    ASSERT_TRUE(queue.dequeue(got));
    EXPECT_EQ(queue.getItemCount(), 3u);
    const auto registered = MemWatchedContainerDatabase::instance()->snapshot();
    ASSERT_EQ(registered.count(name), 1u);
    EXPECT_EQ(registered.at(name).m_containers, 1u);
    EXPECT_EQ(registered.at(name).m_items, 3u);
  }
  const auto after = MemWatchedContainerDatabase::instance()->snapshot();
  // Accepts either outcome: the name dropped from the report, or kept with no containers under it.
  const bool gone = after.count(name) == 0 || after.at(name).m_containers == 0;
  EXPECT_TRUE(gone);
}

TEST_F(PriorityQueueTest, LevelOutOfRangeIsAssertedAndTheItemGoesToTheTopLevel) {
  ScopedLogCapture capture(AssertLevel);
  TestQueue queue(2, "PriorityQueueTest.Range", false);
  queue.enqueue(item(1), 0);
  TestItem* late = item(2);
  // Level 5 does not exist in a queue of two. The item is not lost but lands at level 1, and is
  // therefore served before item 1.
  queue.enqueue(late, 5);
  EXPECT_TRUE(hasSoftAssertion(capture,
                               ": priority < m_queues.size() failed. priority too high priority=5  "
                               "m_queues.size()=2 "))
      << ::testing::PrintToString(capture->textsAt(AssertLevel));
  EXPECT_EQ(capture->textsAt(AssertLevel).size(), 1u);
  EXPECT_EQ(queue.size(1), 1u);
  EXPECT_EQ(queue.getCurPriority(), 1u);
  const std::vector<std::pair<int, u32>> expected = {{2, 1}, {1, 0}};
  EXPECT_EQ(drain(queue), expected);
}

TEST_F(PriorityQueueTest, QueueWithoutLevelsDropsWhatIsEnqueued) {
  ScopedLogCapture capture(DebugLevel);
  TestQueue queue(0, "PriorityQueueTest.NoLevels", true);
  // With zero levels there is no top level to fall back to, so after the same assertion the item
  // is dropped.
  queue.enqueue(item(1), 0);
  EXPECT_TRUE(hasSoftAssertion(capture,
                               ": priority < m_queues.size() failed. priority too high priority=0  "
                               "m_queues.size()=0 "));
  EXPECT_EQ(queue.getItemCount(), 0u);
  EXPECT_TRUE(queue.empty());

  TestItem* sentinel = item(-1);
  TestItem* got = sentinel;
  u32 level = 42;
  EXPECT_FALSE(queue.dequeue(got, level));
  EXPECT_FALSE(queue.peak_head(got, level));
  EXPECT_EQ(got, sentinel);
  EXPECT_EQ(level, 42u);
  EXPECT_EQ(queue.getCurPriority(), 0u);
  // This call and the extraction below must cope with having no level to visit.
  queue.resetAllowedItems();
  EXPECT_TRUE(queue.extractItems(isEven, 0).empty());
}

// An item whose size grew while queued takes more bytes out than it put in: the removal is
// asserted and the count wraps rather than being silently corrected.
TEST_F(PriorityQueueTest, ByteCountUnderflowIsAssertedAndWraps) {
  ScopedLogCapture capture(AssertLevel);
  TestQueue queue(1, "PriorityQueueTest.Bytes", false);
  TestItem* grows = item(1, 5);
  queue.enqueue(grows, 0);
  EXPECT_EQ(queue.sizeBytes(0), 5u);
  // The size is read again on removal, not remembered from the enqueue, so 9 bytes are taken from
  // a count of 5.
  grows->m_sizeBytes = 9;
  TestItem* got = nullptr;
  ASSERT_TRUE(queue.dequeue(got));
  EXPECT_TRUE(hasSoftAssertion(capture,
                               ": m_queueStats[prio].m_sizeBytes >= itemSize failed.  "
                               "m_queueStats[prio].m_sizeBytes=5  itemSize=9 "))
      << ::testing::PrintToString(capture->textsAt(AssertLevel));
  // 5 - 9 is -4, which in unsigned arithmetic is the largest std::size_t minus 3.
  EXPECT_EQ(queue.sizeBytes(0), static_cast<std::size_t>(0) - 4);
}

TEST_F(PriorityQueueTest, ExtractionAndCopyKeepOrderCountsAndBytes) {
  TestQueue queue(3, "PriorityQueueTest.Extract", false);
  // With i % 3, level 2 gets 2 and 5, level 1 gets 1 and 4, and level 0 gets 3 and 6. The even ids
  // thus lie one per level, and walking from the top gives 2, 4, 6.
  for (int i = 1; i <= 6; ++i) queue.enqueue(item(i, 1), static_cast<u32>(i % 3));

  const std::vector<int> copied = ids(queue.copyItems(isEven, 0, 10));
  EXPECT_EQ(copied, (std::vector<int>{2, 4, 6}));
  // The limit counts matches across levels, so the walk ends after level 1 and does not reach item
  // 6.
  EXPECT_EQ(ids(queue.copyItems(isEven, 0, 2)), (std::vector<int>{2, 4}));
  EXPECT_EQ(queue.getItemCount(), 6u);

  TestQueue::ItemList limited;
  // Takes out item 2 alone; the unlimited call below then finds 4 and 6.
  queue.extractItems(1, isEven, 0, &limited);
  EXPECT_EQ(ids(limited), (std::vector<int>{2}));
  EXPECT_EQ(ids(queue.extractItems(isEven, 0)), (std::vector<int>{4, 6}));
  EXPECT_EQ(queue.getItemCount(), 3u);
  EXPECT_EQ(queue.sizeBytes(0) + queue.sizeBytes(1) + queue.sizeBytes(2), 3u);

  TestQueue::ItemList fromLevel;
  // Level 1 now holds just item 1, which is odd, so nothing matches.
  queue.extactFromSinglePriority(1, isEven, 0, &fromLevel);
  EXPECT_TRUE(fromLevel.empty());
  // A level above the top one, and a negative one below, must be ignored without touching the list
  // or the queue.
  queue.extactFromSinglePriority(7, isEven, 0, &fromLevel);
  queue.extactFromSinglePriority(-1, isEven, 0, &fromLevel);
  EXPECT_TRUE(fromLevel.empty());

  const std::vector<std::pair<int, u32>> rest = {{5, 2}, {1, 1}, {3, 0}};
  EXPECT_EQ(drain(queue), rest);
}

// Removing the item under a level's resume position must move the position on, or the next
// dequeue would walk a freed node.
TEST_F(PriorityQueueTest, ExtractingTheResumePositionMovesItOn) {
  TestQueue queue(1, "PriorityQueueTest.ExtractResume", false);
  queue.enqueue(item(1, 0, 0, false), 0);
  queue.enqueue(item(2, 0, 5), 0);
  queue.enqueue(item(3, 0, 5), 0);
  queue.enqueue(item(4), 0);
  TestItem* got = nullptr;
  ASSERT_TRUE(queue.dequeue(got));
  EXPECT_EQ(got->m_id, 2);
  // Item 1 was skipped as ineligible and item 2 taken, so the position rests on item 3, the next
  // one to be extracted.
  ASSERT_EQ((*queue.m_queueIt[0])->m_id, 3);

  EXPECT_EQ(ids(queue.extractItems(hasContext, 5)), (std::vector<int>{3}));
  ASSERT_TRUE(queue.m_queueIt[0] != queue.m_queues[0].end());
  EXPECT_EQ((*queue.m_queueIt[0])->m_id, 4);
  // Context 0 matches item 1, behind the resume position, and item 4, right under it, so one call
  // covers both kinds of removal. A null list is accepted: the items are removed without being
  // collected.
  queue.extactFromSinglePriority(0, hasContext, 0, nullptr);
  EXPECT_TRUE(queue.m_queueIt[0] == queue.m_queues[0].end());
  EXPECT_TRUE(queue.empty());
}

TEST_F(PriorityQueueTest, MovedItemsGoToTheBackOfTheTargetLevel) {
  TestQueue queue(3, "PriorityQueueTest.Move", false);
  queue.enqueue(item(1, 2), 0);
  queue.enqueue(item(2, 3), 0);
  queue.enqueue(item(3, 4), 0);
  EXPECT_EQ(queue.getCurPriority(), 0u);

  queue.moveItems(
      0, 1, [](TestItem*& i, u64) { return i->m_id != 2; }, 0);
  // Moving into a higher level raises the current level as an enqueue would; otherwise the moved
  // items would stay out of dequeue's sight.
  EXPECT_EQ(queue.getCurPriority(), 1u);
  EXPECT_EQ(queue.size(0), 1u);
  EXPECT_EQ(queue.size(1), 2u);
  EXPECT_EQ(queue.sizeBytes(0), 3u);
  // Items 1 and 3 bring 2 + 4 = 6 bytes with them, leaving the 3 bytes of item 2 behind.
  EXPECT_EQ(queue.sizeBytes(1), 6u);
  // Item 2 matches the predicate, but level 9 does not exist, so it must stay where it is rather
  // than be removed and lost.
  queue.moveItems(0, 9, isEven, 0);
  EXPECT_EQ(queue.size(0), 1u);

  const std::vector<std::pair<int, u32>> expected = {{1, 1}, {3, 1}, {2, 0}};
  EXPECT_EQ(drain(queue), expected);
}

// Levels take their nodes from the queue's spares and give them back: filled past the number of
// spares kept and drained, over and over, at two levels, the queue hands every item out once, in
// order.
TEST_F(PriorityQueueTest, RefillsPastTheSpareNodesKeepOrderAndCounts) {
  TestQueue queue(2, "PriorityQueueTest.Refill", false);
  // Going 100 past the limit makes the queue meet both cases, nodes that fit among the spares and
  // nodes that do not.
  const int kItems = static_cast<int>(PriorityQueueNodeSpares::kMaxSpareNodes) + 100;
  // Sized once and not grown, so the pointers handed to the queue stay valid. Elements are
  // overwritten in the next round, after the drain has emptied the queue.
  std::vector<TestItem> items(kItems);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kItems; ++i) {
      items[i] = TestItem{i, 0, 0, true};
      queue.enqueue(&items[i], static_cast<u32>(i % 2));
    }
    EXPECT_EQ(queue.getItemCount(), static_cast<std::size_t>(kItems));
    // Odd ids (level 1) first, then even ones, each in arrival order.
    int expectedOdd = 1, expectedEven = 0;
    TestItem* got = nullptr;
    u32 level = 0;
    while (queue.dequeue(got, level)) {
      // The level picks which sequence to check; a reference is needed so that the step of 2 below
      // advances the right counter.
      int& expected = level == 1 ? expectedOdd : expectedEven;
      ASSERT_EQ(got->m_id, expected) << round;
      expected += 2;
      if (level == 0) {
        // The odd counter passes the last odd id only when level 1 is used up. With 6 items it
        // would go 1, 3, 5 and end at 7.
        ASSERT_GE(expectedOdd, kItems) << "level 0 served before level 1 was empty";
      }
    }
    // Catches a drain that ended early, which the checks inside the loop cannot see.
    EXPECT_GE(expectedOdd, kItems);
    EXPECT_GE(expectedEven, kItems);
    EXPECT_TRUE(queue.empty());
  }
}

// Items that carry their own hook are linked without a node: served highest level first and in
// arrival order, skipped while ineligible and taken once allowed, extracted and moved from the
// middle of a level, and free to be queued again once out.
struct HookedItem : PriorityQueueHook<HookedItem*> {
  explicit HookedItem(int id) : m_id(id) {}
  u32 getItemSizeBytes() const { return 0; }
  u64 getAllowenceContext() const { return 0; }
  bool isAllowed() const { return m_allowed; }
  int m_id;
  bool m_allowed = true;
};

TEST_F(PriorityQueueTest, HookedItemsNeedNoNodeAndKeepEveryRule) {
  typedef PriorityQueue<HookedItem*> HookedQueue;
  // Checks at compile time that deriving from the hook is what selects the node-free level type;
  // without it the test could pass on ordinary nodes.
  static_assert(std::is_same<HookedQueue::SinglePriorityQueue, PriorityQueueHookedLevel<HookedItem*>>::value,
                "hooked items are linked through their hook");
  HookedQueue queue(2, "PriorityQueueTest.Hooked", false);
  // The links live inside the items, so their addresses must not change while queued; emplace_back
  // on a deque keeps them in place.
  std::deque<HookedItem> items;
  for (int id = 0; id < 6; ++id) items.emplace_back(id);
  for (HookedItem& item : items) queue.enqueue(&item, static_cast<u32>(item.m_id % 2));
  items[1].m_allowed = false;  // the first of level 1 is skipped, and stays before the resume position

  auto takeAll = [&queue] {
    std::vector<int> out;
    HookedItem* got = nullptr;
    while (queue.dequeue(got)) out.push_back(got->m_id);
    return out;
  };
  // Level 1 holds 1, 3, 5 and level 0 holds 0, 2, 4. Item 1 is passed over and remains as the one
  // item counted below.
  EXPECT_EQ(takeAll(), (std::vector<int>{3, 5, 0, 2, 4}));
  EXPECT_EQ(queue.getItemCount(), 1u);

  items[1].m_allowed = true;
  queue.resetAllowedItems();
  // These three were dequeued just above, so queuing them again also shows that removal clears
  // their links.
  for (int id : {0, 2, 4}) queue.enqueue(&items[id], 0);
  auto isTwo = [](HookedItem*& item, u64) { return item->m_id == 2; };
  // Unlinks item 2 from between 0 and 4, so both neighbours have to be joined up again.
  EXPECT_EQ(queue.extractItems(isTwo, 0).size(), 1u);
  auto isFour = [](HookedItem*& item, u64) { return item->m_id == 4; };
  // Item 4 goes behind item 1 at level 1, which puts it ahead of item 0 in the final order.
  queue.moveItems(0, 1, isFour, 0);
  EXPECT_EQ(takeAll(), (std::vector<int>{1, 4, 0}));
  EXPECT_TRUE(queue.empty());
}

// A hooked item has one set of links: queued a second time while it is still in a queue, it
// would tie the two places together and corrupt both levels and their counts. Refused at the
// enqueue that would do it.
class HookedItemQueuedTwiceDeathTest : public DeathCaseTest {};

TEST_P(HookedItemQueuedTwiceDeathTest, FatalAssertion) {
  // In this style the child process runs the test binary afresh instead of continuing from a bare
  // fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().body(), GetParam().message);
}

// A null m_pqNext is the mark of an unqueued item. The item queued here is alone in its level, so
// the link must be non-null even for the last item, or the second enqueue would go unnoticed.
const char kQueuedTwice[] = "Assertion \\(hook->m_pqNext == nullptr\\) failed PriorityQueue.h [0-9]+";

// Queues one item at `first`, then again at `second` of the same queue or of another one.
void queueHookedItemTwice(u32 first, u32 second, bool otherQueue) {
  PriorityQueue<HookedItem*> queue(2, "PriorityQueueTest.Twice", false);
  // A second queue shows that the check rests on the item's own hook and not on the contents of
  // the queue being filled.
  PriorityQueue<HookedItem*> other(2, "PriorityQueueTest.Twice2", false);
  HookedItem item(1);
  // This enqueue is valid; the one after it has to end the process.
  queue.enqueue(&item, first);
  (otherQueue ? other : queue).enqueue(&item, second);
}

INSTANTIATE_TEST_SUITE_P(
    PriorityQueue, HookedItemQueuedTwiceDeathTest,
    ::testing::Values(DeathCase{"SameLevel", [] { queueHookedItemTwice(0, 0, false); }, kQueuedTwice},
                      DeathCase{"OtherLevel", [] { queueHookedItemTwice(0, 1, false); }, kQueuedTwice},
                      DeathCase{"OtherQueue", [] { queueHookedItemTwice(0, 0, true); }, kQueuedTwice}),
    deathCaseName);

}  // namespace
