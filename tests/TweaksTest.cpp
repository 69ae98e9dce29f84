// Tests of infra/Tweaks.h: integer, unsigned and boolean parsing with the one warning line for a
// bad value, keys without regard to case, the order of the sources (set(), environment, file,
// default), bad input from the file and the environment, and DynamicTweaks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "AsyncTestFixture.h"
#include "Tweaks.h"

namespace {

// Drives the shared Tweaks instance through its three sources and checks both the values its typed
// getters return and the exact warning lines they log. A value comes in by set(), by an ASYNCTASK_
// environment variable or by a temporary configuration file, and is read back with a default that
// a key without a usable value yields. Environment and file changes take effect through reload(),
// so those tests prepare the sources first, then reload, then read. Since the instance outlives a
// test, the fixtures undo in TearDown what a test configured. A last test covers the atomic flags
// of DynamicTweaks.
class TweaksTest : public AsyncTestFixture {
 protected:
  // Values given to set() stay in the shared instance after the test body ends, so they are
  // dropped here. Otherwise a key such as t_b, which several tests use with different values,
  // would carry over into the next test.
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
  // "010" must give 10, so a leading zero does not mean octal. The smallest int is written as
  // -2147483647 - 1 because 2147483648 does not fit in an int and the minus sign is applied only
  // afterwards.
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
  // The value check alone cannot prove that "+5" was parsed, as its result 5 equals the default. A
  // fallback would log a warning, so the empty capture settles it.
  EXPECT_TRUE(capture->texts().empty());
}

TEST_F(TweaksTest, BadIntegerWarnsOnceNamingKeyAndValueAndGivesTheDefault) {
  // Covers text with no digits ("", "0x"), trailing characters ("12abc", "1.5", "0xg1"), a doubled
  // sign, and numbers just past each end of int: 2147483648 and -2147483649 are each one step too
  // far. The last entry is too long even for 64 bits.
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
    // The capture takes debug lines as well, so a total of one shows that the warning came alone
    // and that nothing was logged at another level.
    EXPECT_EQ(1u, capture->texts().size());
  }
}

TEST_F(TweaksTest, UnsignedRejectsNegativesAndOverflow) {
  struct Case {
    const char* text;
    bool ok;
    unsigned expected;
  };
  // 4294967295 is the largest 32-bit unsigned value and 4294967296 the first to be refused.
  // Negative text must be refused and not wrapped: "-1" converted carelessly would become
  // 4294967295.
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
    // The key is stored as "t_U" and read as "T_u", and the warning expected below spells it
    // "T_u": the message names the key as the reader wrote it, not as it was set. The default
    // 30000 differs from every expected value in the table, so a fallback cannot pass for a parsed
    // result.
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
  // A number too large for int still counts as a number here: "99999999999" is clamped to 256,
  // whereas plain intVal() gives the default for such text. Only "many", which is no number at
  // all, falls back to 5. The bounds 1 and 256 themselves are inside the range and raise no
  // warning.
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
    // Stays empty when the case names no replacement, so the comparison then demands that nothing
    // was logged. That also tells a parsed "5" from the default 5.
    std::vector<std::string> expected;
    if (c.used)
      expected.push_back("bad value \"" + std::string(c.text) + "\" for key \"t_threads\": using " + c.used);
    EXPECT_EQ(expected, capture->texts());
  }
  // "-1" is clamped up to the minimum 1, unlike in uintVal(), where a negative number gives the
  // default. "4294967295" fits the type but not the range, so it becomes 256, and "0x" has no
  // digits and therefore yields the default 4.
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
    // The default is the opposite of the expected value, so a word that is not recognised fails
    // the check. For "off" the default passed is true, and only real parsing gives false.
    EXPECT_EQ(c.expected, tweaks()->boolVal("t_b", DefaultTweakValue<bool>(true, !c.expected))) << c.text;
  }
  // Both reads below meet the same stored "maybe", and each adds its own warning. The warning
  // belongs to the read and is not suppressed after the first one for a key, and it shows the
  // default that this particular call passed.
  ScopedLogCapture capture(WarnLevel);
  tweaks()->set("t_b", "maybe");
  EXPECT_TRUE(tweaks()->boolVal("t_b", DefaultTweakValue<bool>(true, true)));
  EXPECT_FALSE(tweaks()->boolVal("t_b", DefaultTweakValue<bool>(true, false)));
  EXPECT_EQ((std::vector<std::string>{"bad value \"maybe\" for key \"t_b\": using the default true",
                                      "bad value \"maybe\" for key \"t_b\": using the default false"}),
            capture->texts());
}

TEST_F(TweaksTest, KeysIgnoreCaseAndUnknownKeysGiveTheDefaultSilently) {
  // Capturing from debug level up makes "silently" strict: a missing key may not leave even a
  // debug line.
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
  // Blanks in a value given to set() are kept when it is read as a string. The numeric and boolean
  // getters skip surrounding blanks themselves, as the cases "  7 " and " yes " show, and a value
  // from the file has its outer blanks removed.
  tweaks()->set("t_str", "  spaced value ");
  EXPECT_EQ("  spaced value ", tweaks()->stringVal("T_STR", ""));
  EXPECT_TRUE(capture->texts().empty());
}

TEST_F(TweaksTest, ClearRemovesOverrides) {
  tweaks()->set("t_a", "1");
  tweaks()->set("t_b", "2");
  // Removal ignores case like lookup does, and touches one key only: t_a falls back to 0 while t_b
  // keeps its 2 until clearAll().
  tweaks()->clear("T_A");
  EXPECT_EQ(0, tweaks()->intVal("t_a", DefaultTweakValue<int>(true, 0)));
  EXPECT_EQ(2, tweaks()->intVal("t_b", DefaultTweakValue<int>(true, 0)));
  tweaks()->clearAll();
  EXPECT_EQ(0, tweaks()->intVal("t_b", DefaultTweakValue<int>(true, 0)));
}

// Environment and file sources, restored to their prior state afterwards.
class TweaksSourcesTest : public TweaksTest {
 protected:
  // The variables and the file must be gone before reload(), which then finds no source and drops
  // what they had supplied. Reloading first would leave the old values in the shared instance for
  // later tests. The base TearDown follows because reload() keeps set() values, which need
  // clearAll().
  void TearDown() override {
    ::unsetenv("ASYNCTASK_CONFIG");
    ::unsetenv("ASYNCTASK_t_EnvOnly");
    ::unsetenv("ASYNCTASK_T_BOTH");
    std::remove(m_path.c_str());
    tweaks()->reload();
    TweaksTest::TearDown();
  }
  // Opening the stream truncates an earlier file, and its destructor flushes and closes it on
  // return, so a following reload() sees the complete text. Writing a std::string outputs its full
  // length, including embedded zero bytes, which some cases below depend on.
  void writeConfig(const std::string& text) {
    std::ofstream out(m_path);
    out << text;
  }
  // The process id keeps test processes running at the same time from overwriting each other's
  // file. Nothing exists at this path until a test creates it.
  const std::string m_path = "/tmp/asynctask_tweaks_" + std::to_string(::getpid()) + ".conf";
};

TEST_F(TweaksSourcesTest, FileEnvironmentAndSetInOrderOfStrength) {
  // The comment after 0x20 is cut off, so the value reads as 32. The two malformed lines sit
  // before t_empty on purpose of coverage: t_empty is still found, which shows that a bad line is
  // skipped and does not end the load.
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
  // The variable spells the key T_BOTH while the file has t_both. They must meet as one key for
  // the environment's 2 to win over the file's 1.
  ASSERT_EQ(0, ::setenv("ASYNCTASK_T_BOTH", "2", 1));
  tweaks()->reload();

  EXPECT_EQ(32, tweaks()->intVal("t_fileint", DefaultTweakValue<int>(true, 0)));
  EXPECT_TRUE(tweaks()->boolVal("t_FileBool", DefaultTweakValue<bool>(true, false)));
  EXPECT_EQ("several words", tweaks()->stringVal("t_spaces", ""));
  // A key present with an empty value counts as configured, so the string getter returns "" and
  // not the default. Only an absent or refused entry gives the default.
  EXPECT_EQ("", tweaks()->stringVal("t_empty", "default"));
  EXPECT_EQ(77u, tweaks()->uintVal("T_ENVONLY", DefaultTweakValue<unsigned int>(true, 0)));
  EXPECT_EQ(2, tweaks()->intVal("t_both", DefaultTweakValue<int>(true, 0)))
      << "the environment beats the file";
  // ASYNCTASK_CONFIG carries the same prefix as the key variables, so stripping the prefix would
  // otherwise turn it into a key named "config".
  std::string raw;
  EXPECT_FALSE(tweaks()->lookup("config", raw)) << "the file's own variable is not a key";

  tweaks()->set("t_both", "3");
  EXPECT_EQ(3, tweaks()->intVal("t_both", DefaultTweakValue<int>(true, 0))) << "set() beats the environment";
  tweaks()->reload();
  EXPECT_EQ(3, tweaks()->intVal("t_both", DefaultTweakValue<int>(true, 0))) << "reload keeps set() values";
  // Removing the override uncovers the environment's 2 at once, without another reload(), so a
  // stronger source hides a weaker one and does not overwrite it.
  tweaks()->clear("t_both");
  EXPECT_EQ(2, tweaks()->intVal("t_both", DefaultTweakValue<int>(true, 0)));

  ::unsetenv("ASYNCTASK_T_BOTH");
  ::unsetenv("ASYNCTASK_CONFIG");
  // With both variables gone, the reload must forget the values read earlier: t_both goes from 2
  // to the default 0 and t_fileint from 32 to 0. Keeping old entries would make a removed setting
  // stick.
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
  // The capture starts after reload(), so lines logged by the load are left out and only the
  // warning from reading the value is compared.
  ScopedLogCapture capture(WarnLevel);
  EXPECT_EQ(100u, tweaks()->uintVal("t_Timeout", DefaultTweakValue<unsigned int>(true, 100)));
  EXPECT_EQ((std::vector<std::string>{"bad value \"soon\" for key \"t_Timeout\": using the default 100"}),
            capture->texts());
}

// What the file and the environment hold comes from outside the program: every entry that cannot
// be taken gets one warning naming its line or variable, the key reads as its default, and loading
// neither crashes nor blocks. "@" in an expected text stands for the configuration file's path.
TEST_F(TweaksSourcesTest, BadInputWarnsAndGivesTheDefault) {
  enum PathKind { REGULAR, MISSING, DIRECTORY, FIFO };
  enum Kind { INT, UINT, BOOL, STRING };
  // One row prepares the path and at most one variable, then reads one key. The default and the
  // expected result are held as text so that one table serves all four types; booleans use "1" and
  // "0". The warnings are in logging order, those of the load before that of the read.
  struct Case {
    const char* name;
    PathKind pathKind;
    std::string fileText;
    std::string envName;  // without the ASYNCTASK_ prefix; empty for none
    std::string envValue;
    const char* key;
    Kind kind;
    std::string def;
    std::string expected;
    std::vector<std::string> warnings;
  };
  const std::string longKey(200, 'k');
  const std::string badValue = "bad value \"";
  // Each line is 32 bytes, so 32768 lines fill 1048576 bytes exactly and the loop stops after one
  // more, at 1048608. The limit thus falls between two lines and leaves no cut-off line to cause a
  // second warning, while the lines before it still set the key to true.
  std::string bigFile;
  while (bigFile.size() <= (1u << 20)) bigFile += "t_AsyncTaskVerboseStates = true\n";
  // A malformed line, a bad key, control bytes or an overlong value are refused during the load,
  // and the warning names the line or variable. Text that merely fails to parse is stored and
  // warned about by the getter, which names the key. Strings holding zero bytes are built with an
  // explicit length, as the constructor would otherwise stop at the first zero. In the row with
  // both sources, the refused environment value still hides the file's 250, so the result is 5000.
  const Case cases[] = {
      {"line without equals sign",
       REGULAR,
       "just words\n",
       "",
       "",
       "t_AsyncTaskVerboseStates",
       BOOL,
       "0",
       "0",
       {"@ line 1: \"just words\" is not \"key = value\": ignored"}},
      {"line without key",
       REGULAR,
       "# comment\n\n  = 5\n",
       "",
       "",
       "t_MemShieldCheckIntervalMs",
       INT,
       "5000",
       "5000",
       {"@ line 3: no key before \"=\": ignored"}},
      {"misspelt key",
       REGULAR,
       "t_AsyncTaskTrackerEnabled = false\n",
       "",
       "",
       "t_AsyncTaskTrackerEnable",
       BOOL,
       "1",
       "1",
       {"@ line 1: unknown key \"t_AsyncTaskTrackerEnabled\""}},
      {"int above its range",
       REGULAR,
       "t_MemShieldCheckIntervalMs = 2147483648\n",
       "",
       "",
       "t_MemShieldCheckIntervalMs",
       INT,
       "5000",
       "5000",
       {badValue + "2147483648\" for key \"t_MemShieldCheckIntervalMs\": using the default 5000"}},
      {"negative unsigned",
       REGULAR,
       "t_AsyncTaskAssertOnWrongPriority = -1\n",
       "",
       "",
       "t_AsyncTaskAssertOnWrongPriority",
       UINT,
       "2",
       "2",
       {badValue + "-1\" for key \"t_AsyncTaskAssertOnWrongPriority\": using the default 2"}},
      {"huge decimal",
       REGULAR,
       "t_MemShieldCheckIntervalMs = 99999999999999999999999999999999\n",
       "",
       "",
       "t_MemShieldCheckIntervalMs",
       INT,
       "5000",
       "5000",
       {badValue +
        "99999999999999999999999999999999\" for key \"t_MemShieldCheckIntervalMs\": using the default 5000"}},
      {"huge hexadecimal",
       REGULAR,
       "t_TimerCallbackThreads = 0xFFFFFFFFFFFFFFFFFF\n",
       "",
       "",
       "t_TimerCallbackThreads",
       UINT,
       "4",
       "4",
       {badValue + "0xFFFFFFFFFFFFFFFFFF\" for key \"t_TimerCallbackThreads\": using the default 4"}},
      {"empty int",
       REGULAR,
       "t_NumThreadsForAsyncOverThread =\n",
       "",
       "",
       "t_NumThreadsForAsyncOverThread",
       INT,
       "5",
       "5",
       {badValue + "\" for key \"t_NumThreadsForAsyncOverThread\": using the default 5"}},
      {"empty bool",
       REGULAR,
       "t_AsyncTaskVerboseStates=   \n",
       "",
       "",
       "t_AsyncTaskVerboseStates",
       BOOL,
       "0",
       "0",
       {badValue + "\" for key \"t_AsyncTaskVerboseStates\": using the default false"}},
      {"very long key",
       REGULAR,
       longKey + " = 1\n",
       "",
       "",
       "t_AsyncTaskVerboseStates",
       BOOL,
       "0",
       "0",
       {"@ line 1: bad key \"" + std::string(64, 'k') + "...(200 bytes)\": ignored"}},
      {"very long value",
       REGULAR,
       "t_LogFile = " + std::string(5000, 'x') + "\n",
       "",
       "",
       "t_LogFile",
       STRING,
       "",
       "",
       {"@ line 1: the value of key \"t_LogFile\" is longer than 4096 bytes: ignored, the default is used"}},
      {"long number is shown shortened",
       REGULAR,
       "t_MemShieldCheckIntervalMs = " + std::string(100, '1') + "\n",
       "",
       "",
       "t_MemShieldCheckIntervalMs",
       INT,
       "5000",
       "5000",
       {badValue + std::string(64, '1') +
        "...(100 bytes)\" for key \"t_MemShieldCheckIntervalMs\": using the default 5000"}},
      {"control bytes in a value",
       REGULAR,
       std::string("t_MemShieldCheckIntervalMs = 12\x01\x02\0\x33\n", 36),
       "",
       "",
       "t_MemShieldCheckIntervalMs",
       INT,
       "5000",
       "5000",
       {"@ line 1: the value \"12\\x01\\x02\\x003\" of key \"t_MemShieldCheckIntervalMs\" holds control "
        "bytes: "
        "ignored, the default is used"}},
      {"binary key",
       REGULAR,
       "t_\xff\xfekey = 1\n",
       "",
       "",
       "t_AsyncTaskVerboseStates",
       BOOL,
       "0",
       "0",
       {"@ line 1: bad key \"t_\\xff\\xfekey\": ignored"}},
      {"binary line",
       REGULAR,
       std::string("\0\0\x80\n", 4),
       "",
       "",
       "t_AsyncTaskVerboseStates",
       BOOL,
       "0",
       "0",
       {"@ line 1: \"\\x00\\x00\\x80\" is not \"key = value\": ignored"}},
      {"bytes above ASCII in a number",
       REGULAR,
       "t_MemShieldCheckIntervalMs = 5\xc3\xa9\n",
       "",
       "",
       "t_MemShieldCheckIntervalMs",
       INT,
       "5000",
       "5000",
       {badValue + "5\\xc3\\xa9\" for key \"t_MemShieldCheckIntervalMs\": using the default 5000"}},
      {"line ending CR LF",
       REGULAR,
       "t_MemShieldCheckIntervalMs = 250\r\n",
       "",
       "",
       "t_MemShieldCheckIntervalMs",
       INT,
       "5000",
       "250",
       {}},
      {"file above its size limit",
       REGULAR,
       bigFile,
       "",
       "",
       "t_AsyncTaskVerboseStates",
       BOOL,
       "0",
       "1",
       {"the configuration file \"@\" is larger than 1048576 bytes: the lines after that are ignored"}},
      {"missing file",
       MISSING,
       "",
       "",
       "",
       "t_MemShieldCheckIntervalMs",
       INT,
       "5000",
       "5000",
       {"cannot open the configuration file \"@\": No such file or directory: no value taken from it"}},
      {"directory in place of the file",
       DIRECTORY,
       "",
       "",
       "",
       "t_MemShieldCheckIntervalMs",
       INT,
       "5000",
       "5000",
       {"the configuration file \"@\" is not a regular file: no value taken from it"}},
      {"FIFO in place of the file",
       FIFO,
       "",
       "",
       "",
       "t_MemShieldCheckIntervalMs",
       INT,
       "5000",
       "5000",
       {"the configuration file \"@\" is not a regular file: no value taken from it"}},
      {"unknown key in the environment",
       REGULAR,
       "",
       "t_NoSuchKey",
       "1",
       "t_NoSuchKey",
       STRING,
       "",
       "1",
       {"environment variable ASYNCTASK_t_NoSuchKey: unknown key \"t_NoSuchKey\""}},
      {"escape sequence in the environment",
       REGULAR,
       "",
       "t_MemShieldCheckIntervalMs",
       "1\x1b[31m",
       "t_MemShieldCheckIntervalMs",
       INT,
       "5000",
       "5000",
       {"environment variable ASYNCTASK_t_MemShieldCheckIntervalMs: the value \"1\\x1b[31m\" of key "
        "\"t_MemShieldCheckIntervalMs\" holds control bytes: ignored, the default is used"}},
      {"unsigned above its range in the environment",
       REGULAR,
       "",
       "t_AsyncTaskAssertOnWrongPriority",
       "4294967296",
       "t_AsyncTaskAssertOnWrongPriority",
       UINT,
       "2",
       "2",
       {badValue + "4294967296\" for key \"t_AsyncTaskAssertOnWrongPriority\": using the default 2"}},
      {"bad value in the environment over a good one in the file",
       REGULAR,
       "t_MemShieldCheckIntervalMs = 250\n",
       "t_MemShieldCheckIntervalMs",
       "25\x7f",
       "t_MemShieldCheckIntervalMs",
       INT,
       "5000",
       "5000",
       {"environment variable ASYNCTASK_t_MemShieldCheckIntervalMs: the value \"25\\x7f\" of key "
        "\"t_MemShieldCheckIntervalMs\" holds control bytes: ignored, the default is used"}},
      {"blank in an environment name",
       REGULAR,
       "",
       "t_Log Level",
       "1",
       "t_LogLevel",
       INT,
       "3",
       "3",
       {"environment variable ASYNCTASK_t_Log Level: bad key \"t_Log Level\": ignored"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous row left at the path. The rmdir covers a directory, and without
    // this step mkdir or mkfifo would fail on an existing entry and the missing-file row would
    // find a file.
    std::remove(m_path.c_str());
    ::rmdir(m_path.c_str());
    if (c.pathKind == REGULAR) writeConfig(c.fileText);
    if (c.pathKind == DIRECTORY) {
      ASSERT_EQ(0, ::mkdir(m_path.c_str(), 0700));
    }
    if (c.pathKind == FIFO) {
      ASSERT_EQ(0, ::mkfifo(m_path.c_str(), 0600));
    }
    ASSERT_EQ(0, ::setenv("ASYNCTASK_CONFIG", m_path.c_str(), 1));
    const std::string envVar = "ASYNCTASK_" + c.envName;
    if (!c.envName.empty()) {
      ASSERT_EQ(0, ::setenv(envVar.c_str(), c.envValue.c_str(), 1));
    }

    // Must exist before the reload, because many of the expected warnings are logged while
    // loading, on the loader thread.
    ScopedLogCapture capture(DebugLevel);
    // A reload that blocks (a FIFO with no writer) must show as a failure, not as a hung test.
    std::atomic<bool> reloaded{false};
    std::thread loader([&] {
      tweaks()->reload();
      reloaded.store(true);
    });
    if (!waitUntil([&] { return reloaded.load(); })) {
      loader.detach();
      FAIL() << "reload blocked";
    }
    loader.join();
    std::string value;
    // The read comes before the log comparison since the getter may add the last expected warning.
    // Numeric rows need a default that std::stoi or std::stoul accepts, as those throw on other
    // text.
    switch (c.kind) {
      case INT:
        value = std::to_string(tweaks()->intVal(c.key, DefaultTweakValue<int>(true, std::stoi(c.def))));
        break;
      case UINT:
        value = std::to_string(tweaks()->uintVal(
            c.key, DefaultTweakValue<unsigned int>(true, static_cast<unsigned>(std::stoul(c.def)))));
        break;
      case BOOL:
        value = tweaks()->boolVal(c.key, DefaultTweakValue<bool>(true, c.def == "1")) ? "1" : "0";
        break;
      case STRING:
        value = tweaks()->stringVal(c.key, c.def);
        break;
    }
    EXPECT_EQ(c.expected, value);
    std::vector<std::string> expected;
    for (std::string text : c.warnings) {
      // The search resumes behind the inserted path, so an "@" within the path itself would not be
      // expanded again. The loop works on a copy of the string, as the table is const.
      for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + m_path.size()))
        text.replace(at, 1, m_path);
      expected.push_back(text);
    }
    EXPECT_EQ(expected, capture->textsAt(WarnLevel));
    // Equal totals mean that no line was logged at a level other than warning.
    EXPECT_EQ(expected.size(), capture->texts().size());
    // Removed per row because TearDown does not know these names. A variable left set would add
    // its warning or its value to the following rows.
    if (!c.envName.empty()) ::unsetenv(envVar.c_str());
  }
  ::rmdir(m_path.c_str());
}

// Every key the library reads and its guide documents, with a value of its type (the default, so
// that a library object reading it during the test behaves as usual): loading them warns about none
// as unknown, and each reads back as configured.
TEST_F(TweaksSourcesTest, EveryDocumentedKeyIsKnown) {
  enum Kind { INT, UINT, BOOL, STRING };
  struct Key {
    const char* key;
    Kind kind;
    const char* value;
  };
  const Key keys[] = {
      {"t_AsyncTaskAssertOnWrongPriority", UINT, "2"},
      {"t_AsyncTaskTrackerEnable", BOOL, "true"},
      {"t_AsyncTaskVerboseStates", BOOL, "false"},
      {"t_MemShieldCheckIntervalMs", INT, "5000"},
      {"t_QelPriorityQueuePrintIntervalMs", INT, "10000"},
      {"t_NumThreadsForAsyncOverThread", INT, "5"},
      {"t_WorkQueueVerboseLogs", BOOL, "false"},
      {"t_executorWithRetriesErrorWaitMs", INT, "1000"},
      {"t_LogLevel", INT, "3"},
      {"t_LogFile", STRING, ""},
      {"t_LogFileLevel", INT, "4"},
      {"t_TimerCallbackThreads", INT, "4"},
      {"t_TimerMaxCallbackThreads", INT, "32"},
      {"t_DlcLeaseTimeoutMs", INT, "30000"},
      {"t_DumpRequest", UINT, "0"},
      {"t_DumpSignal", INT, "0"},
      {"t_DumpFile", STRING, ""},
      {"t_FrameProfile", BOOL, "false"},
      {"t_TraceFile", STRING, ""},
      {"t_TraceBufferEvents", UINT, "1000000"},
  };
  std::string text;
  for (const Key& k : keys) text += std::string(k.key) + " = " + k.value + "\n";
  writeConfig(text);
  ASSERT_EQ(0, ::setenv("ASYNCTASK_CONFIG", m_path.c_str(), 1));
  // Created before reload(), so the final check covers unknown-key warnings from the load as well
  // as bad-value warnings from the reads.
  ScopedLogCapture capture(WarnLevel);
  tweaks()->reload();
  for (const Key& k : keys) {
    std::string raw;
    ASSERT_TRUE(tweaks()->lookup(k.key, raw)) << k.key;
    EXPECT_EQ(k.value, raw) << k.key;
    // Each default differs from the configured value: -1 and 7 occur nowhere in the rows of their
    // type, the boolean default is the negation, and "unset" differs from the empty strings. A
    // getter that ignored the file would therefore fail.
    switch (k.kind) {
      case INT:
        EXPECT_EQ(std::stoi(k.value), tweaks()->intVal(k.key, DefaultTweakValue<int>(true, -1))) << k.key;
        break;
      case UINT:
        EXPECT_EQ(std::stoul(k.value), tweaks()->uintVal(k.key, DefaultTweakValue<unsigned int>(true, 7)))
            << k.key;
        break;
      case BOOL:
        EXPECT_EQ(std::string(k.value) == "true",
                  tweaks()->boolVal(k.key, DefaultTweakValue<bool>(true, std::string(k.value) != "true")))
            << k.key;
        break;
      case STRING:
        EXPECT_EQ(k.value, tweaks()->stringVal(k.key, "unset")) << k.key;
        break;
    }
  }
  EXPECT_EQ(std::vector<std::string>(), capture->texts());
}

TEST(DynamicTweaksTest, FieldsStartFalseAndFlipAcrossThreads) {
  DynamicTweaks* d = DynamicTweaks::instance();
  EXPECT_EQ(d, DynamicTweaks::instance());
  EXPECT_FALSE(d->t_IOVerboseLogs.load());
  std::thread writer([d] { d->t_printAsyncTaskFrames.store(true, std::memory_order_relaxed); });
  // The join orders the writer's store before the load below, so the relaxed accesses are enough
  // for the new value to be seen.
  writer.join();
  EXPECT_TRUE(d->t_printAsyncTaskFrames.load(std::memory_order_relaxed));
  // The instance is shared by the whole process, so the flag is put back to false for code that
  // runs afterwards.
  d->t_printAsyncTaskFrames.store(false);
}

}  // namespace
