// Tests of infra/Tweaks.h: integer, unsigned and boolean parsing with the one warning line for a
// bad value, keys without regard to case, the order of the sources (set(), environment, file,
// default), and DynamicTweaks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "AsyncTestFixture.h"
#include "Tweaks.h"

namespace {

class TweaksTest : public AsyncTestFixture {
 protected:
  void TearDown() override {
    Tweaks::instance()->clearAll();
    AsyncTestFixture::TearDown();
  }
  Tweaks* tweaks() { return Tweaks::instance(); }
};

TEST_F(TweaksTest, IntegersParseDecimalAndHex) {
  struct Case {
    const char* text;
    int expected;
  };
  const Case cases[] = {{"42", 42},
                        {"  7 ", 7},
                        {"-3", -3},
                        {"+5", 5},
                        {"0x1F", 31},
                        {"0X10", 16},
                        {"0xff", 255},
                        {"010", 10},
                        {"0", 0},
                        {"2147483647", 2147483647},
                        {"-2147483648", -2147483647 - 1},
                        {"0x7fffffff", 2147483647}};
  ScopedLogCapture capture(WarnLevel);
  for (const Case& c : cases) {
    tweaks()->set("t_int", c.text);
    EXPECT_EQ(c.expected, tweaks()->intVal("t_int", DefaultTweakValue<int>(true, 5))) << c.text;
  }
  EXPECT_TRUE(capture->texts().empty());
}

TEST_F(TweaksTest, BadIntegerWarnsOnceNamingKeyAndValueAndGivesTheDefault) {
  const char* const bad[] = {"abc", "12abc", "",           "0x",          "0xg1",
                             "1.5", "--1",   "2147483648", "-2147483649", "99999999999999999999"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    ScopedLogCapture capture(DebugLevel);
    tweaks()->set("t_x", text);
    EXPECT_EQ(5, tweaks()->intVal("t_x", DefaultTweakValue<int>(true, 5)));
    EXPECT_EQ((std::vector<std::string>{"bad value \"" + std::string(text) +
                                        "\" for key \"t_x\": using the default 5"}),
              capture->textsAt(WarnLevel));
    EXPECT_EQ(1u, capture->texts().size());
  }
}

TEST_F(TweaksTest, UnsignedRejectsNegativesAndOverflow) {
  struct Case {
    const char* text;
    bool ok;
    unsigned expected;
  };
  const Case cases[] = {{"0", true, 0},
                        {"4294967295", true, 4294967295u},
                        {"0xFFFFFFFF", true, 4294967295u},
                        {"17", true, 17},
                        {"-1", false, 0},
                        {"-0x1", false, 0},
                        {"4294967296", false, 0},
                        {"ten", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScopedLogCapture capture(WarnLevel);
    tweaks()->set("t_U", c.text);
    const u32 value = tweaks()->uintVal("T_u", DefaultTweakValue<unsigned int>(true, 30000));
    if (c.ok) {
      EXPECT_EQ(c.expected, value);
      EXPECT_TRUE(capture->texts().empty());
    } else {
      EXPECT_EQ(30000u, value);
      EXPECT_EQ((std::vector<std::string>{"bad value \"" + std::string(c.text) +
                                          "\" for key \"T_u\": using the default 30000"}),
                capture->texts());
    }
  }
}

// Settings with a stated range: a value outside is clamped to the nearer bound with the
// bad-value warning naming it; text that does not parse still gives the default.
TEST_F(TweaksTest, RangedValuesAreClampedWithAWarning) {
  struct Case {
    const char* text;
    long long expected;
    const char* used;  // the warning's "using ..." part, or null for no warning
  };
  const Case signedCases[] = {{"5", 5, nullptr},
                              {"1", 1, nullptr},
                              {"256", 256, nullptr},
                              {"0", 1, "the minimum 1"},
                              {"-7", 1, "the minimum 1"},
                              {"100000", 256, "the maximum 256"},
                              {"99999999999", 256, "the maximum 256"},
                              {"many", 5, "the default 5"}};
  for (const Case& c : signedCases) {
    SCOPED_TRACE(c.text);
    ScopedLogCapture capture(WarnLevel);
    tweaks()->set("t_threads", c.text);
    EXPECT_EQ(c.expected, tweaks()->intValInRange("t_threads", DefaultTweakValue<int>(true, 5), 1, 256));
    std::vector<std::string> expected;
    if (c.used)
      expected.push_back("bad value \"" + std::string(c.text) + "\" for key \"t_threads\": using " + c.used);
    EXPECT_EQ(expected, capture->texts());
  }
  const Case unsignedCases[] = {{"4", 4, nullptr},
                                {"4294967295", 256, "the maximum 256"},
                                {"0", 1, "the minimum 1"},
                                {"-1", 1, "the minimum 1"},
                                {"0x", 4, "the default 4"}};
  for (const Case& c : unsignedCases) {
    SCOPED_TRACE(c.text);
    ScopedLogCapture capture(WarnLevel);
    tweaks()->set("t_threads", c.text);
    EXPECT_EQ(static_cast<u32>(c.expected),
              tweaks()->uintValInRange("t_threads", DefaultTweakValue<unsigned int>(true, 4), 1, 256));
    std::vector<std::string> expected;
    if (c.used)
      expected.push_back("bad value \"" + std::string(c.text) + "\" for key \"t_threads\": using " + c.used);
    EXPECT_EQ(expected, capture->texts());
  }
}

TEST_F(TweaksTest, BooleansAcceptTheUsualWordsInAnyCase) {
  struct Case {
    const char* text;
    bool expected;
  };
  const Case cases[] = {{"true", true}, {"TRUE", true},  {"1", true},      {"yes", true},
                        {"On", true},   {" yes ", true}, {"false", false}, {"False", false},
                        {"0", false},   {"NO", false},   {"off", false}};
  for (const Case& c : cases) {
    tweaks()->set("t_b", c.text);
    EXPECT_EQ(c.expected, tweaks()->boolVal("t_b", DefaultTweakValue<bool>(true, !c.expected))) << c.text;
  }
  ScopedLogCapture capture(WarnLevel);
  tweaks()->set("t_b", "maybe");
  EXPECT_TRUE(tweaks()->boolVal("t_b", DefaultTweakValue<bool>(true, true)));
  EXPECT_FALSE(tweaks()->boolVal("t_b", DefaultTweakValue<bool>(true, false)));
  EXPECT_EQ((std::vector<std::string>{"bad value \"maybe\" for key \"t_b\": using the default true",
                                      "bad value \"maybe\" for key \"t_b\": using the default false"}),
            capture->texts());
}

TEST_F(TweaksTest, KeysIgnoreCaseAndUnknownKeysGiveTheDefaultSilently) {
  ScopedLogCapture capture(DebugLevel);
  tweaks()->set("T_MixedCase", "11");
  EXPECT_EQ(11, tweaks()->intVal("t_mixedcase", DefaultTweakValue<int>(true, 0)));
  EXPECT_EQ(11, tweaks()->intVal("T_MIXEDCASE", DefaultTweakValue<int>(true, 0)));
  std::string raw;
  EXPECT_TRUE(tweaks()->lookup("t_MixedCASE", raw));
  EXPECT_EQ("11", raw);
  EXPECT_FALSE(tweaks()->lookup("t_neverConfigured", raw));
  EXPECT_EQ(-8, tweaks()->intVal("t_neverConfigured", DefaultTweakValue<int>(true, -8)));
  EXPECT_EQ(8u, tweaks()->uintVal("t_neverConfigured", DefaultTweakValue<unsigned int>(true, 8)));
  EXPECT_TRUE(tweaks()->boolVal("t_neverConfigured", DefaultTweakValue<bool>(true, true)));
  EXPECT_EQ("dflt", tweaks()->stringVal("t_neverConfigured", "dflt"));
  tweaks()->set("t_str", "  spaced value ");
  EXPECT_EQ("  spaced value ", tweaks()->stringVal("T_STR", ""));
  EXPECT_TRUE(capture->texts().empty());
}

TEST_F(TweaksTest, ClearRemovesOverrides) {
  tweaks()->set("t_a", "1");
  tweaks()->set("t_b", "2");
  tweaks()->clear("T_A");
  EXPECT_EQ(0, tweaks()->intVal("t_a", DefaultTweakValue<int>(true, 0)));
  EXPECT_EQ(2, tweaks()->intVal("t_b", DefaultTweakValue<int>(true, 0)));
  tweaks()->clearAll();
  EXPECT_EQ(0, tweaks()->intVal("t_b", DefaultTweakValue<int>(true, 0)));
}

// Environment and file sources, restored to their prior state afterwards.
class TweaksSourcesTest : public TweaksTest {
 protected:
  void TearDown() override {
    ::unsetenv("ASYNCTASK_CONFIG");
    ::unsetenv("ASYNCTASK_t_EnvOnly");
    ::unsetenv("ASYNCTASK_T_BOTH");
    std::remove(m_path.c_str());
    tweaks()->reload();
    TweaksTest::TearDown();
  }
  void writeConfig(const std::string& text) {
    std::ofstream out(m_path);
    out << text;
  }
  const std::string m_path = "/tmp/asynctask_tweaks_" + std::to_string(::getpid()) + ".conf";
};

TEST_F(TweaksSourcesTest, FileEnvironmentAndSetInOrderOfStrength) {
  writeConfig(
      "# a comment line\n"
      "\n"
      "t_FileInt = 0x20   # trailing comment\n"
      "T_FILEBOOL=yes\n"
      "t_both = 1\n"
      "t_spaces   =   several words  \n"
      "a line without an equals sign\n"
      " = no key\n"
      "t_empty =\n");
  ASSERT_EQ(0, ::setenv("ASYNCTASK_CONFIG", m_path.c_str(), 1));
  ASSERT_EQ(0, ::setenv("ASYNCTASK_t_EnvOnly", "77", 1));
  ASSERT_EQ(0, ::setenv("ASYNCTASK_T_BOTH", "2", 1));
  tweaks()->reload();

  EXPECT_EQ(32, tweaks()->intVal("t_fileint", DefaultTweakValue<int>(true, 0)));
  EXPECT_TRUE(tweaks()->boolVal("t_FileBool", DefaultTweakValue<bool>(true, false)));
  EXPECT_EQ("several words", tweaks()->stringVal("t_spaces", ""));
  EXPECT_EQ("", tweaks()->stringVal("t_empty", "default"));
  EXPECT_EQ(77u, tweaks()->uintVal("T_ENVONLY", DefaultTweakValue<unsigned int>(true, 0)));
  EXPECT_EQ(2, tweaks()->intVal("t_both", DefaultTweakValue<int>(true, 0)))
      << "the environment beats the file";
  std::string raw;
  EXPECT_FALSE(tweaks()->lookup("config", raw)) << "the file's own variable is not a key";

  tweaks()->set("t_both", "3");
  EXPECT_EQ(3, tweaks()->intVal("t_both", DefaultTweakValue<int>(true, 0))) << "set() beats the environment";
  tweaks()->reload();
  EXPECT_EQ(3, tweaks()->intVal("t_both", DefaultTweakValue<int>(true, 0))) << "reload keeps set() values";
  tweaks()->clear("t_both");
  EXPECT_EQ(2, tweaks()->intVal("t_both", DefaultTweakValue<int>(true, 0)));

  ::unsetenv("ASYNCTASK_T_BOTH");
  ::unsetenv("ASYNCTASK_CONFIG");
  tweaks()->reload();
  EXPECT_EQ(0, tweaks()->intVal("t_both", DefaultTweakValue<int>(true, 0)));
  EXPECT_EQ(0, tweaks()->intVal("t_fileint", DefaultTweakValue<int>(true, 0)));
}

TEST_F(TweaksSourcesTest, MissingFileIsNoSource) {
  ASSERT_EQ(0, ::setenv("ASYNCTASK_CONFIG", "/nonexistent/asynctask.conf", 1));
  tweaks()->reload();
  EXPECT_EQ(4, tweaks()->intVal("t_anything", DefaultTweakValue<int>(true, 4)));
}

TEST_F(TweaksSourcesTest, BadValueFromTheFileWarns) {
  writeConfig("t_timeout = soon\n");
  ASSERT_EQ(0, ::setenv("ASYNCTASK_CONFIG", m_path.c_str(), 1));
  tweaks()->reload();
  ScopedLogCapture capture(WarnLevel);
  EXPECT_EQ(100u, tweaks()->uintVal("t_Timeout", DefaultTweakValue<unsigned int>(true, 100)));
  EXPECT_EQ((std::vector<std::string>{"bad value \"soon\" for key \"t_Timeout\": using the default 100"}),
            capture->texts());
}

TEST(DynamicTweaksTest, FieldsStartFalseAndFlipAcrossThreads) {
  DynamicTweaks* d = DynamicTweaks::instance();
  EXPECT_EQ(d, DynamicTweaks::instance());
  EXPECT_FALSE(d->t_IOVerboseLogs.load());
  std::thread writer([d] { d->t_printAsyncTaskFrames.store(true, std::memory_order_relaxed); });
  writer.join();
  EXPECT_TRUE(d->t_printAsyncTaskFrames.load(std::memory_order_relaxed));
  d->t_printAsyncTaskFrames.store(false);
}

}  // namespace
