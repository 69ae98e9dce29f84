// Tests of infra/Assert.h: the exact soft-assertion line and that execution goes on, and the
// fatal assertion's line on standard error before the process aborts.
#include <gtest/gtest.h>

#include <string>

#include "Assert.h"
#include "AsyncTestFixture.h"

namespace {

// Captures what the assertion macros write and compares the text, including the source line, which
// the tests derive from __LINE__ beside the macro; the distance between the two must therefore not
// change. Soft assertions are checked in the test process, since execution goes on after them.
// Fatal ones run as death tests, where a child process dies and its standard error is matched;
// failFatally() gives those a known condition, line and function name.
class AssertTest : public AsyncTestFixture {};

TEST_F(AssertTest, SoftAssertionWritesOneAssertLevelLineAndContinues) {
  ScopedLogCapture capture(AssertLevel);
  int priority = 7;
  const int line = __LINE__ + 1;
  ASYNC_SOFT_ASSERT(priority < 3, << " priority=" << priority << " ");
  bool reached = true;
  EXPECT_TRUE(reached);
  const std::vector<LogRecord> records = capture->records();
  ASSERT_EQ(1u, records.size());
  // The condition appears as source text, the streamed part with its value: "priority < 3" stays
  // as written while "priority=7" shows the variable.
  EXPECT_EQ(" AssertTest.cpp " + std::to_string(line) + ": priority < 3 failed.  priority=7 ",
            records[0].m_text);
  EXPECT_EQ(AssertLevel, records[0].m_level);
  EXPECT_EQ(LogModuleCommon, records[0].m_module);
  EXPECT_NE(std::string::npos, records[0].m_function.find("TestBody"));
}

TEST_F(AssertTest, SoftAssertionVariants) {
  ScopedLogCapture capture(AssertLevel);
  const int first = __LINE__ + 1;
  ASYNC_SOFT_ASSERT(1 + 1 == 3, );
  const int second = __LINE__ + 1;
  ASYNC_SOFT_ASSERT_TEXT(false, "queue is empty", << "size=" << 0);
  ASYNC_SOFT_ASSERT(2 > 1, << "never written");
  ASYNC_SOFT_ASSERT_TEXT(true, "never written", );
  // Four macros give two lines, as the two conditions that hold write nothing.
  EXPECT_EQ((std::vector<std::string>{
                " AssertTest.cpp " + std::to_string(first) + ": 1 + 1 == 3 failed. ",
                " AssertTest.cpp " + std::to_string(second) + ": queue is empty failed. size=0"}),
            capture->texts());
}

TEST_F(AssertTest, PassingFatalAssertionDoesNothing) {
  ScopedLogCapture capture(DebugLevel);
  int v = 2;
  ASYNC_FATAL_ASSERT(v == 2);
  ASYNC_FATAL_ASSERT_TEXT(v > 0, "positive");
  EXPECT_TRUE(capture->texts().empty());
}

void failFatally(int v) { ASYNC_FATAL_ASSERT(v == 2); }
// Has to stay directly below failFatally(), whose line it computes as its own minus one.
const int kFailLine = __LINE__ - 1;

TEST(AssertDeathTest, FatalAssertionLogsItsLineThenAborts) {
  EXPECT_DEATH(failFatally(1), "Assertion \\(v == 2\\) failed AssertTest.cpp " + std::to_string(kFailLine));
  EXPECT_DEATH(ASYNC_FATAL_ASSERT_TEXT(false, "custom text"),
               "Assertion \\(custom text\\) failed AssertTest.cpp [0-9]+");
}

TEST(AssertDeathTest, FatalLineIsAnErrorLevelRecordInCommon) {
  // The record reaches the sinks before the abort: a capture sink in the dying process sees it
  // and reports it on standard error from inside its write().
  class EchoSink : public ILogSink {
   public:
    void write(const LogRecord& r) override {
      if (r.m_level == ErrorLevel && r.m_module == LogModuleCommon)
        std::fprintf(stderr, "echo[%s] in %s\n", r.m_text.c_str(), r.m_function.c_str());
    }
  };
  // The sink is added inside the death statement, so it exists in the dying process and not in the
  // test's own.
  EXPECT_DEATH(
      {
        Logger::instance()->addSink(std::make_shared<EchoSink>(), ErrorLevel);
        failFatally(3);
      },
      "echo\\[Assertion \\(v == 2\\) failed AssertTest.cpp [0-9]+\\] in void "
      "\\{anonymous\\}::failFatally\\(int\\)");
}

}  // namespace
