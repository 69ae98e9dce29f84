// Tests of infra/Defs.h: every result code has its own enumerator name, values outside the
// enumeration print as RC_UNKNOWN, and the compile-time source basename.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "Defs.h"

namespace {

TEST(DefsTest, EveryResultCodeHasItsName) {
  // Written out by hand, so swapped names are caught; the loop below would accept them, as it
  // checks only prefix and uniqueness.
  const std::pair<int, const char*> known[] = {
      {RC_SUCCESS, "RC_SUCCESS"},
      {RC_ERROR, "RC_ERROR"},
      {RC_WAIT, "RC_WAIT"},
      {RC_ABORTED, "RC_ABORTED"},
      {RC_TASK_DELETED, "RC_TASK_DELETED"},
      {RC_TIME_OUT, "RC_TIME_OUT"},
      {RC_LTR_OLDER_THAN_PREV_BACKUP_CP, "RC_LTR_OLDER_THAN_PREV_BACKUP_CP"},
      {RC_RECOVERABLE_DETACHED_VOLUME, "RC_RECOVERABLE_DETACHED_VOLUME"},
      {RC_YIELD, "RC_YIELD"},
      {RC_LAST, "RC_LAST"},
  };
  for (const auto& k : known) EXPECT_STREQ(k.second, rcStatusName(k.first)) << k.first;
  std::set<std::string> names;
  // Needs the codes to run from 0 to RC_LAST without a gap: an unnamed value in between would
  // print as RC_UNKNOWN and fail.
  for (int rc = 0; rc <= RC_LAST; ++rc) {
    const std::string name = rcStatusName(rc);
    EXPECT_EQ(0u, name.find("RC_")) << rc;
    EXPECT_NE("RC_UNKNOWN", name) << rc;
    names.insert(name);
  }
  // The set drops duplicates, so two codes sharing a name would leave only RC_LAST entries.
  EXPECT_EQ(static_cast<size_t>(RC_LAST + 1), names.size()) << "no two codes share a name";
  EXPECT_STREQ("RC_UNKNOWN", rcStatusName(-1));
  EXPECT_STREQ("RC_UNKNOWN", rcStatusName(RC_LAST + 1));
}

TEST(DefsTest, SourceBasename) {
  // Stops the build if the function cannot run at compile time.
  static_assert(asyncSourceBasename("a/b/c.cpp")[0] == 'c', "computed at compile time");
  EXPECT_STREQ("c.cpp", asyncSourceBasename("/a/b/c.cpp"));
  // Without a slash the whole text is the basename.
  EXPECT_STREQ("plain.cpp", asyncSourceBasename("plain.cpp"));
  EXPECT_STREQ("DefsTest.cpp", ASYNC_FILE_NAME);
}

}  // namespace
