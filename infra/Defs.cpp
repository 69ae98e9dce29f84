// Names of the result codes, indexed by value; the table follows the enumeration's fixed order.
#include "Defs.h"

namespace {
// Position alone ties a name to its code: RC_WAIT is 2, so its name is the third entry. Two
// swapped lines would still compile and print wrong names, so a new code goes at the same place
// here and in RcStatus.
const char* const kRcStatusNames[] = {
    "RC_SUCCESS",
    "RC_ERROR",
    "RC_WAIT",
    "RC_ABORTED",
    "RC_EMPTY",
    "RC_OBJECT_DOESNT_EXIST",
    "RC_OBJECT_UNDER_DESTRUCTION",
    "RC_STOP",
    "RC_OBJECT_ALREADY_EXISTS",
    "RC_TASK_DELETED",
    "RC_OBJECT_NEED_TO_SKIP",
    "RC_REACH_LIMIT",
    "RC_NO_RESOURCES",
    "RC_OBJECT_DURING_CREATION",
    "RC_NET_ERROR",
    "RC_TIME_OUT",
    "RC_SHOULD_RETRY",
    "RC_PARTIAL_SUCCESS",
    "RC_STOP_EXCLUDE_CURRENT",
    "RC_STOP_INCLUDE_CURRENT",
    "RC_VOLUME_RESTRICTED",
    "RC_IO_ERROR",
    "RC_CORRUPTED_OBJECT",
    "RC_FILTER_ATTACHED",
    "RC_IN_QUIESCE",
    "RC_VIEW_IO_UNALLOWED",
    "RC_PENDING",
    "RC_LTR_CBT_FULL",
    "RC_WRONG_OBJECT_STATE",
    "RC_LTR_CBT_NOT_ENABLED",
    "RC_DISABLED",
    "RC_PARTIAL_GRAIN_LIST",
    "RC_LTR_CBT_PERM_DISABLED",
    "RC_CORRUPTED_GRAIN_LIST",
    "RC_ORCHESTRATOR_GENERAL_ERROR",
    "RC_OUT_OF_SPACE",
    "RC_INNER_ERROR",
    "RC_OUT_OF_SESSIONS",
    "RC_RESTART_REQUIRED",
    "RC_OBJECT_REMOVED",
    "RC_PRE_PROCESSED",
    "RC_FAILED_TO_FIND_CP",
    "RC_LTR_OLDER_THAN_PREV_BACKUP_CP",
    "RC_LTR_NO_CP_CBT",
    "RC_DNS_NOT_CONFIGURED",
    "RC_INVALID_CERTIFICATE",
    "RC_BAD_PARAMETERS",
    "RC_RECOVERABLE_DETACHED_VOLUME",
    "RC_YIELD",
    "RC_LAST",
};
// With RC_LAST at 49 this demands 50 entries; it catches a missing or extra name, not a misplaced
// one.
static_assert(sizeof(kRcStatusNames) / sizeof(kRcStatusNames[0]) == RC_LAST + 1,
              "one name per RcStatus value, RC_LAST included");
}  // namespace

// Returns a string literal, never null, so callers may keep the pointer and must not free it.
const char* rcStatusName(int rc) {
  // Guards the index below: 49 still yields "RC_LAST", while -1 and 50 stop here.
  if (rc < 0 || rc > RC_LAST) return "RC_UNKNOWN";
  return kRcStatusNames[rc];
}
