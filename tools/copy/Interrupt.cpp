#include "Interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_signal = 0;
// Set by the second signal before it unlinks the temporaries (sequentially consistent, against
// claim()'s publication of a slot).
std::atomic<int> g_dying{0};

struct TempSlot {
  std::atomic<int> m_state{0};  // 0 free, 1 being filled, 2 published, 3 created
  int m_dirFd = -1;
  char m_name[TempRegistry::kNameMax];
};

// Never freed: the handler may run until the process ends.
TempSlot* g_slots = nullptr;
size_t g_slotCount = 0;

void onSignal(int signal) {
  if (g_signal == 0) {
    g_signal = signal;
    return;
  }
  g_dying.store(1);
  TempRegistry::unlinkAll();
  static const char kLine[] = "asynctask-copy: interrupted again, stopping now\n";
  ssize_t ignored = ::write(2, kLine, sizeof kLine - 1);
  (void)ignored;
  ::_exit(128 + g_signal);
}

}  // namespace

int interruptSignal() { return g_signal; }

const char* interruptSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return nullptr;
  }
}

void installInterruptHandlers() {
  struct sigaction action;
  ::memset(&action, 0, sizeof action);
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  // A reader that goes away (`| head -1`) must not end the copy between a temporary and its
  // rename: the write fails with EPIPE instead, and the copy runs to its end.
  ::signal(SIGPIPE, SIG_IGN);
}

void TempRegistry::reserve(size_t slots) {
  if (g_slots) return;
  g_slots = new TempSlot[slots];
  g_slotCount = slots;
}

int TempRegistry::claim(int dirFd, const char* name) {
  const size_t length = ::strlen(name);
  if (length >= kNameMax) return -1;
  for (size_t i = 0; i < g_slotCount; ++i) {
    int expected = 0;
    if (!g_slots[i].m_state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
    g_slots[i].m_dirFd = dirFd;
    ::memcpy(g_slots[i].m_name, name, length + 1);
    g_slots[i].m_state.store(2);
    // A second signal's handler that has not seen this slot set g_dying before it looked: this
    // thread then sees it, and never creates the temporary, as the process is about to end.
    while (g_dying.load()) ::pause();
    return int(i);
  }
  return -1;
}

void TempRegistry::created(int slot) {
  if (slot >= 0) g_slots[slot].m_state.store(3, std::memory_order_release);
}

void TempRegistry::release(int slot) {
  if (slot >= 0) g_slots[slot].m_state.store(0, std::memory_order_release);
}

void TempRegistry::unlinkAll() {
  for (size_t i = 0; i < g_slotCount; ++i) {
    // A temporary being created is waited for, briefly: the thread creating it may be the one
    // this handler interrupted, and then it never completes.
    for (int wait = 0; wait < 200 && g_slots[i].m_state.load() == 2; ++wait) {
      const struct timespec millisecond = {0, 1000000};
      ::nanosleep(&millisecond, nullptr);
    }
    if (g_slots[i].m_state.load(std::memory_order_acquire) >= 2)
      ::unlinkat(g_slots[i].m_dirFd, g_slots[i].m_name, 0);
  }
}
