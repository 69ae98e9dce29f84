// Interrupt: what asynctask-copy does on SIGINT, SIGTERM and SIGHUP.
//  - installInterruptHandlers(): the first signal only records itself (interruptSignal()); the
//    copy then stops starting work, removes its files in flight and reports. A second signal ends
//    the process at once, after unlinking every temporary still registered.
//  - TempRegistry: the temporaries in flight, as (directory descriptor, name) slots the handler
//    can unlinkat() without taking a lock or allocating. A temporary is never a final name, so
//    even a process killed outright leaves no partial file under a final name; the registry only
//    spares the user the leftover dot-files.
// Threads: claim()/created()/release() from any thread; the handler reads the slots (acquire)
// after the owner has published them. Once a second signal is handled, claim() no longer returns. A slot is
// released only after its temporary is renamed or removed, and before its directory descriptor may be closed.
#pragma once

#include <atomic>
#include <memory>

#include "Defs.h"

// 0 until the first SIGINT/SIGTERM/SIGHUP, then that signal's number.
int interruptSignal();
void installInterruptHandlers();
// "SIGINT", "SIGTERM", "SIGHUP", or nullptr for 0.
const char* interruptSignalName(int signal);

class TempRegistry {
 public:
  static constexpr size_t kNameMax = 256;
  // Sized once, before the copy starts, for the temporaries that can exist at once.
  static void reserve(size_t slots);
  // Registers dirFd/name (the temporary about to be created); -1 when every slot is taken, which
  // only costs the cleanup of that one name on a second signal.
  static int claim(int dirFd, const char* name);
  // The temporary of a claimed slot exists now (called after a successful creation).
  static void created(int slot);
  static void release(int slot);
  // Async-signal-safe: unlinks every registered temporary, waiting briefly for one being created.
  static void unlinkAll();
};
