// Assertions.
//  - ASYNC_FATAL_ASSERT(cond): when cond is false, writes one ErrorLevel line in LogModuleCommon,
//    "Assertion (<cond>) failed <file> <line>", flushes every sink, then aborts the process.
//  - ASYNC_SOFT_ASSERT(cond, extra): when cond is false, writes one AssertLevel line,
//    " <file> <line>: <cond> failed. " followed by the extra pieces (a stream expression, for
//    example `<< " priority=" << p << " "`, starting with <<; empty for none), then execution goes on.
//  - ASYNC_SOFT_ASSERT_TEXT(text, extra): the same line with a condition text given as a string.
//  - asyncSetFatalAssertionContext(writer): a writer of context lines that a fatal assertion
//    calls after its own line and before it flushes and aborts (the task library names the
//    running frame step with it). Null removes it.
// Safe on any thread.
#pragma once

#include "Log.h"

typedef void (*AsyncFatalAssertionContext)();
void asyncSetFatalAssertionContext(AsyncFatalAssertionContext writer);

[[noreturn]] void asyncFatalAssertionFailed(const char* condition, const char* file, int line,
                                            const char* function);

#define ASYNC_FATAL_ASSERT_TEXT(cond, text)                                                           \
  do {                                                                                                \
    if (!(cond)) ::asyncFatalAssertionFailed((text), ASYNC_FILE_NAME, __LINE__, __PRETTY_FUNCTION__); \
  } while (0)
#define ASYNC_FATAL_ASSERT(cond) ASYNC_FATAL_ASSERT_TEXT(cond, #cond)

#define ASYNC_SOFT_ASSERT_TEXT(cond, text, extra)                                           \
  do {                                                                                      \
    if (!(cond)) {                                                                          \
      ::LogItem asyncSoftAssertItem_(LogModuleCommon, AssertLevel, __PRETTY_FUNCTION__, 3); \
      asyncSoftAssertItem_ << " " << ASYNC_FILE_NAME << " " << __LINE__ << ": " << (text)   \
                           << " failed. " extra << std::endl;                               \
    }                                                                                       \
  } while (0)
#define ASYNC_SOFT_ASSERT(cond, extra) ASYNC_SOFT_ASSERT_TEXT(cond, #cond, extra)
