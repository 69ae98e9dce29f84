// Tests of ExecutorWithRetries: attempts, limits, aborts, pauses and the verbose lines.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "AsyncTask.h"
#include "AsyncTaskThread.h"
#include "ExecutorWithRetries.h"
#include "MemShield.h"
#include "SyncTestUtil.h"
#include "Tweaks.h"

namespace {

const char kPauseKey[] = "t_executorWithRetriesErrorWaitMs";
constexpr int kPending = -1;  // an attempt whose future the test sets later

// The operation under retry: each attempt answers the next scripted outcome, either a future
// already set or (kPending) one the test sets later. It also hears the callback.
class ScriptedOperation {
 public:
  explicit ScriptedOperation(std::vector<int> outcomes) : m_outcomes(outcomes.begin(), outcomes.end()) {}

  std::function<FutureStatus()> lambda() {
    return [this] {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!AsyncTaskThread::isDispatchThreadOf(Normal)) m_offDispatchThread = true;
      ++m_attempts;
      FutureStatus f;
      const int outcome = m_outcomes.empty() ? static_cast<int>(RC_ERROR) : m_outcomes.front();
      if (!m_outcomes.empty()) m_outcomes.pop_front();
      if (outcome == kPending) {
        m_pending.push_back(f);
      } else {
        f.set(static_cast<RcStatus>(outcome));
      }
      return f;
    };
  }
  std::function<void(RcStatus)> callback() {
    return [this](RcStatus rc) {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!AsyncTaskThread::isDispatchThreadOf(Normal)) m_offDispatchThread = true;
      m_heard.push_back(rc);
    };
  }
  int attempts() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_attempts;
  }
  std::vector<RcStatus> heard() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_heard;
  }
  size_t pendingCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
  }
  // Sets the oldest attempt still pending.
  void resolvePending(RcStatus rc) {
    FutureStatus f;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      f = m_pending.front();
      m_pending.pop_front();
    }
    f.set(rc);
  }
  bool offDispatchThread() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_offDispatchThread;
  }

 private:
  std::mutex m_mutex;
  std::deque<int> m_outcomes;
  std::deque<FutureStatus> m_pending;
  std::vector<RcStatus> m_heard;
  int m_attempts = 0;
  bool m_offDispatchThread = false;
};

// What the calling frame saw: the code executeWithRetriesAndAbort returned, and the code it was
// finally resumed with.
struct CallerView {
  std::atomic<int> immediateRc{-1};
  std::atomic<int> finalRc{-1};
  std::atomic<long> localsAliveAfterImmediateEnd{-1};
};

class ExecutorWithRetriesTest : public AsyncTestFixture {
 protected:
  void TearDown() override {
    EXPECT_TRUE(m_tasks.waitAllDone()) << "retry loops still running at the end of the test";
    Tweaks::instance()->clear(kPauseKey);
    DynamicTweaks::instance()->t_IOVerboseLogs.store(false);
    AsyncTestFixture::TearDown();
  }

  void setPauseMs(int ms) { Tweaks::instance()->set(kPauseKey, std::to_string(ms)); }

  // Runs a retry loop in a Normal task whose frame hands the executor's code to its guard.
  void start(CallerView* view, const std::atomic_bool* abort, u32 maxRetries,
             std::function<FutureStatus()> lambda, std::function<void(RcStatus)> callback) {
    m_tasks.start(Normal, [=](FrameGuard& fg, AsyncTask* task) {
      switch (fg.getState()) {
        case ASYNC_FRAME_STATE__INIT: {
          fg.setState(1);
          const RcStatus rc =
              m_executor.executeWithRetriesAndAbort(task, *abort, maxRetries, lambda, callback);
          view->immediateRc.store(rc);
          if (rc != RC_WAIT) {
            view->localsAliveAfterImmediateEnd.store(
                static_cast<long>(MemShield::instance()->liveCount("ExecWithRetryAndAbortFrameLocals")));
          }
          fg.execute(rc);
          break;
        }
        case 1:
          view->finalRc.store(fg.getRc());
          fg.setState(ASYNC_FRAME_STATE__END);
          fg.execute(RC_SUCCESS);
          break;
        default:
          break;
      }
    });
  }

  ExecutorWithRetries m_executor;
  TaskHarness m_tasks;
};

// Outcomes that are known when each attempt starts.
struct RetryCase {
  const char* name;
  u32 maxRetries;
  std::vector<int> outcomes;
  int attempts;
  RcStatus finalRc;
};

TEST_F(ExecutorWithRetriesTest, AttemptsUntilSuccessOrTheLimit) {
  const int kPauseMs = 20;
  const RetryCase cases[] = {
      {"success at once", 2, {RC_SUCCESS}, 1, RC_SUCCESS},
      {"limit 2, every attempt fails", 2, {RC_ERROR, RC_ERROR, RC_ERROR, RC_ERROR}, 3, RC_REACH_LIMIT},
      {"limit 1, the retry succeeds", 1, {RC_ERROR, RC_SUCCESS}, 2, RC_SUCCESS},
      {"endless, retried until success",
       ExecutorWithRetries::ENDLESS_RETRIES,
       {RC_ERROR, RC_TIME_OUT, RC_ABORTED, RC_SHOULD_RETRY, RC_SUCCESS},
       5,
       RC_SUCCESS},
  };
  setPauseMs(kPauseMs);
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedOperation op(c.outcomes);
    CallerView view;
    std::atomic_bool abort{false};
    const auto begin = std::chrono::steady_clock::now();
    start(&view, &abort, c.maxRetries, op.lambda(), op.callback());
    ASSERT_TRUE(m_tasks.waitAllDone());
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
            .count();
    EXPECT_EQ(c.attempts, op.attempts());
    std::vector<RcStatus> expectedHeard;
    for (int i = 0; i < c.attempts; ++i) expectedHeard.push_back(static_cast<RcStatus>(c.outcomes[i]));
    EXPECT_EQ(expectedHeard, op.heard());
    EXPECT_EQ(c.finalRc, view.finalRc.load());
    EXPECT_FALSE(op.offDispatchThread());
    // One pause after each failed attempt that is retried; never shorter than configured.
    EXPECT_GE(elapsedMs, (c.attempts - 1) * kPauseMs);
    if (c.attempts == 1) {
      // Finished inside the call: the final code comes back at once and the frame is gone.
      EXPECT_EQ(c.finalRc, view.immediateRc.load());
      EXPECT_EQ(0, view.localsAliveAfterImmediateEnd.load());
    } else {
      EXPECT_EQ(RC_WAIT, view.immediateRc.load());
    }
  }
}

// The abort flag is read before each attempt and after each failed one; it cuts short neither an
// attempt in progress nor a pause.
enum AbortWhen { ABORT_BEFORE_START, ABORT_WHILE_PENDING, ABORT_DURING_PAUSE };

struct AbortCase {
  const char* name;
  u32 maxRetries;
  std::vector<int> outcomes;
  AbortWhen when;
  RcStatus pendingResult;  // for ABORT_WHILE_PENDING: what the pending attempt then delivers
  std::vector<RcStatus> heard;
  RcStatus finalRc;
};

TEST_F(ExecutorWithRetriesTest, AbortFlag) {
  const AbortCase cases[] = {
      {"before the first attempt", 0, {}, ABORT_BEFORE_START, RC_SUCCESS, {RC_ABORTED}, RC_ABORTED},
      {"while an attempt is pending, it fails",
       0,
       {kPending},
       ABORT_WHILE_PENDING,
       RC_ERROR,
       {RC_ERROR},
       RC_ABORTED},
      {"while an attempt is pending, it succeeds",
       0,
       {kPending},
       ABORT_WHILE_PENDING,
       RC_SUCCESS,
       {RC_SUCCESS},
       RC_SUCCESS},
      {"while the last allowed attempt is pending",
       1,
       {RC_ERROR, kPending},
       ABORT_WHILE_PENDING,
       RC_ERROR,
       {RC_ERROR, RC_ERROR},
       RC_REACH_LIMIT},
      {"during a pause", 0, {RC_ERROR}, ABORT_DURING_PAUSE, RC_SUCCESS, {RC_ERROR, RC_ABORTED}, RC_ABORTED},
      {"during a pause, that call exceeds the limit",
       1,
       {RC_ERROR},
       ABORT_DURING_PAUSE,
       RC_SUCCESS,
       {RC_ERROR, RC_ABORTED},
       RC_REACH_LIMIT},
  };
  for (const AbortCase& c : cases) {
    SCOPED_TRACE(c.name);
    setPauseMs(c.when == ABORT_DURING_PAUSE ? 300 : 1);
    ScriptedOperation op(c.outcomes);
    CallerView view;
    std::atomic_bool abort{c.when == ABORT_BEFORE_START};
    start(&view, &abort, c.maxRetries, op.lambda(), op.callback());
    if (c.when == ABORT_WHILE_PENDING) {
      ASSERT_TRUE(waitUntil([&] { return op.pendingCount() == 1; }));
      abort.store(true);
      op.resolvePending(c.pendingResult);
    } else if (c.when == ABORT_DURING_PAUSE) {
      // The pause is armed once its timer record exists.
      ASSERT_TRUE(waitUntil([&] { return MemShield::instance()->liveCount("WaiterInfo") == 1; }));
      abort.store(true);
    }
    ASSERT_TRUE(m_tasks.waitAllDone());
    EXPECT_EQ(c.heard, op.heard());
    EXPECT_EQ(c.finalRc, view.finalRc.load());
    const int attemptsStarted = static_cast<int>(c.heard.size()) - (c.heard.back() == RC_ABORTED ? 1 : 0);
    EXPECT_EQ(attemptsStarted, op.attempts());
  }
}

// The pause is read afresh at every pause: a change made while the loop runs applies to its next
// pause. Read once at the start, the minute configured then would hold the loop past the bound.
TEST_F(ExecutorWithRetriesTest, PauseSettingIsReadAtEveryPause) {
  setPauseMs(60000);
  ScriptedOperation op({RC_ERROR, RC_ERROR, RC_SUCCESS});
  CallerView view;
  std::atomic_bool abort{false};
  std::function<void(RcStatus)> heard = op.callback();
  start(&view, &abort, 0, op.lambda(), [this, heard](RcStatus rc) {
    heard(rc);
    setPauseMs(1);
  });
  ASSERT_TRUE(m_tasks.waitAllDone(20000));
  EXPECT_EQ(RC_SUCCESS, view.finalRc.load());
  EXPECT_EQ(3, op.attempts());
}

TEST_F(ExecutorWithRetriesTest, VerboseLinesInOrder) {
  DynamicTweaks::instance()->t_IOVerboseLogs.store(true);
  ScopedLogCapture capture(InfoLevel);
  ScriptedOperation op({RC_SUCCESS});
  CallerView view;
  std::atomic_bool abort{false};
  start(&view, &abort, 2, op.lambda(), op.callback());
  ASSERT_TRUE(m_tasks.waitAllDone());
  std::vector<std::string> lines;
  for (const LogRecord& r : capture->records()) {
    if (r.m_module == LogModuleKaf && r.m_level == InfoLevel && r.m_option == 0) lines.push_back(r.m_text);
  }
  const std::vector<std::string> expected = {
      "START_CALL: m_callCount=0  m_maxRetries=2  m_abortSignal=0 ",
      "END_CALL: m_callCount=1  m_maxRetries=2  m_abortSignal=0  fg.getRc()=0  maxRetriesExceeded=0  "
      "frameLocals->m_abortSignal=0 ",
      "END: m_callCount=1  m_maxRetries=2  m_abortSignal=0  fg.getRc()=0 ",
      " wrapperResult=0  abortSignal=0 ",
  };
  EXPECT_EQ(expected, lines);
}

TEST_F(ExecutorWithRetriesTest, QuietWithoutTheVerboseSetting) {
  ScopedLogCapture capture(DebugLevel);
  ScriptedOperation op({RC_ERROR, RC_SUCCESS});
  setPauseMs(1);
  CallerView view;
  std::atomic_bool abort{false};
  start(&view, &abort, 2, op.lambda(), std::function<void(RcStatus)>());
  ASSERT_TRUE(m_tasks.waitAllDone());
  EXPECT_EQ(RC_SUCCESS, view.finalRc.load());
  for (const LogRecord& r : capture->records()) EXPECT_NE(LogModuleKaf, r.m_module) << r.m_text;
}

// Calling an empty operation would throw on the dispatch thread: refused where it is handed in.
TEST_F(ExecutorWithRetriesTest, AnEmptyOperationIsRefused) {
  ScopedLogCapture capture(AssertLevel);
  CallerView view;
  std::atomic_bool abort{false};
  std::atomic<int> heard{0};
  start(&view, &abort, 2, std::function<FutureStatus()>(), [&heard](RcStatus) { heard.fetch_add(1); });
  ASSERT_TRUE(m_tasks.waitAllDone());
  EXPECT_EQ(RC_BAD_PARAMETERS, view.immediateRc.load());
  EXPECT_EQ(RC_BAD_PARAMETERS, view.finalRc.load());
  EXPECT_EQ(0, heard.load());
  const auto lines = capture->textsAt(AssertLevel);
  ASSERT_EQ(1u, lines.size());
  EXPECT_TRUE(matchesSoftAssert(lines[0], "ExecutorWithRetries.cpp",
                                "lambda failed. executeWithRetriesAndAbort refuses an empty operation "))
      << lines[0];
}

}  // namespace
