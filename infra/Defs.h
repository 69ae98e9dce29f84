// Shared types of the infrastructure layer and the task library:
//  - fixed-width integer names u32, u64, s32, s64;
//  - RcStatus, the result code of every operation, and rcStatusName() to print one;
//  - AsyncTaskPriority, the three priority classes of the task core.
// Everything here is plain data; thread-safe to use from any thread.
#pragma once

#include <cstdint>
#include <ostream>

typedef uint32_t u32;
typedef uint64_t u64;
typedef int32_t s32;
typedef int64_t s64;

enum RcStatus {
  RC_SUCCESS = 0,
  RC_ERROR,
  RC_WAIT,
  RC_ABORTED,
  RC_EMPTY,
  RC_OBJECT_DOESNT_EXIST,
  RC_OBJECT_UNDER_DESTRUCTION,
  RC_STOP,
  RC_OBJECT_ALREADY_EXISTS,
  RC_TASK_DELETED,
  RC_OBJECT_NEED_TO_SKIP,
  RC_REACH_LIMIT,
  RC_NO_RESOURCES,
  RC_OBJECT_DURING_CREATION,
  RC_NET_ERROR,
  RC_TIME_OUT,
  RC_SHOULD_RETRY,
  RC_PARTIAL_SUCCESS,
  RC_STOP_EXCLUDE_CURRENT,
  RC_STOP_INCLUDE_CURRENT,
  RC_VOLUME_RESTRICTED,
  RC_IO_ERROR,
  RC_CORRUPTED_OBJECT,
  RC_FILTER_ATTACHED,
  RC_IN_QUIESCE,
  RC_VIEW_IO_UNALLOWED,
  RC_PENDING,
  RC_LTR_CBT_FULL,
  RC_WRONG_OBJECT_STATE,
  RC_LTR_CBT_NOT_ENABLED,
  RC_DISABLED,
  RC_PARTIAL_GRAIN_LIST,
  RC_LTR_CBT_PERM_DISABLED,
  RC_CORRUPTED_GRAIN_LIST,
  RC_ORCHESTRATOR_GENERAL_ERROR,
  RC_OUT_OF_SPACE,
  RC_INNER_ERROR,
  RC_OUT_OF_SESSIONS,
  RC_RESTART_REQUIRED,
  RC_OBJECT_REMOVED,
  RC_PRE_PROCESSED,
  RC_FAILED_TO_FIND_CP,
  RC_LTR_OLDER_THAN_PREV_BACKUP_CP,
  RC_LTR_NO_CP_CBT,
  RC_DNS_NOT_CONFIGURED,
  RC_INVALID_CERTIFICATE,
  RC_BAD_PARAMETERS,
  RC_RECOVERABLE_DETACHED_VOLUME,
  RC_YIELD,
  RC_LAST
};
static_assert(RC_LAST == 49, "RcStatus values must stay in their fixed order");

// The enumerator's name ("RC_TIME_OUT"), or "RC_UNKNOWN" for a value outside the enumeration.
const char* rcStatusName(int rc);

// A fixed underlying type: any int is a value of the type, so a bad priority can be checked, not only
// trusted.
enum AsyncTaskPriority : int { Normal = 0, Low = 1, Lowest = 2 };

// Basename of a source path, computed at compile time for __FILE__.
constexpr const char* asyncSourceBasename(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}
#define ASYNC_FILE_NAME (::asyncSourceBasename(__FILE__))
