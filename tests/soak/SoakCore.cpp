/*
 * Keeps the run's shared counters and failure list, and drives soak tasks through their
 * operations. startTask hangs a TaskLocals holding the operations on a new frame and queues the
 * task. Driver::taskMain then steps the current operation until it reports that it is over, frees
 * it and moves to the next, and ends the task once none are left. A pass that ends in RC_WAIT
 * leaves the position in TaskLocals, where the resumed call picks it up.
 */
#include "SoakCore.h"

#include "TrackedAlloc.h"

namespace soak {

Soak& Soak::get() {
  static Soak s_soak;
  return s_soak;
}

void Soak::fail(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Counts past the cap on stored texts: after 60 failures the count is 60 and the list holds 50.
  ++m_failureCount;
  // The first ones tell the story; a broken invariant tends to repeat.
  if (m_failures.size() < 50) {
    m_failures.push_back(text);
    std::fprintf(stderr, "soak: INVARIANT BROKEN (seed %llu): %s\n", static_cast<unsigned long long>(m_seed),
                 text.c_str());
  }
}

std::vector<std::string> Soak::failures() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_failures;
}

size_t Soak::failureCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_failureCount;
}

std::string rcText(RcStatus rc) { return "rc " + std::to_string(static_cast<int>(rc)); }

namespace {

// The state of one soak task: its operations, in order. Deleted with the task's outer frame,
// also when a child frame ends the task early.
class TaskLocals : public FrameLocals {
 public:
  explicit TaskLocals(std::vector<TaskOp*> ops) : m_ops(std::move(ops)) {
    Soak& s = Soak::get();
    s.m_tasksStarted.fetch_add(1);
    const s64 live = s.m_liveTasks.fetch_add(1) + 1;
    s64 peak = s.m_peakLiveTasks.load();
    // A failed exchange reloads peak, so the loop ends once another task has published a peak at
    // least as high: with live 7 and peak 5, a rival's 9 stops it.
    while (live > peak && !s.m_peakLiveTasks.compare_exchange_weak(peak, live)) {
    }
  }
  ~TaskLocals() override {
    // Finished operations are null here, so this frees only those an early end left over.
    for (TaskOp* op : m_ops) delete op;
    Soak& s = Soak::get();
    s.m_tasksEnded.fetch_add(1);
    s.m_liveTasks.fetch_sub(1);
  }

  std::vector<TaskOp*> m_ops;
  size_t m_next = 0;
  bool m_started = false;
  // The last pass parked the task: the next call of the frame must be its one resumption.
  bool m_expectResume = false;
};

class Driver {
 public:
  static Driver& get() {
    static Driver s_driver;
    return s_driver;
  }

  RcStatus taskMain(AsyncTask* task, AsyncFrame* frame) {
    frame = AsyncFrameCallback<Driver>::create(frame, this, &Driver::taskMain,
                                               "RcStatus soak::Driver::taskMain(AsyncTask*, AsyncFrame*)");
    TaskLocals* locals = static_cast<TaskLocals*>(frame->getFrameLocals());
    Soak& s = Soak::get();
    if (locals->m_started) {
      SOAK_CHECK(locals->m_expectResume, "a task ran again without having parked (woken twice?)");
      if (locals->m_expectResume) s.m_resumes.fetch_add(1);
      locals->m_expectResume = false;
    }
    locals->m_started = true;
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      switch (guard.getState()) {
        case ASYNC_FRAME_STATE__INIT:
          if (locals->m_next == locals->m_ops.size()) {
            guard.setState(ASYNC_FRAME_STATE__END);
            guard.execute(RC_SUCCESS);
          } else {
            // The state only shows the family, index 3 giving 1003; the operation itself is found
            // through m_next.
            guard.setState(kOpStateBase + locals->m_ops[locals->m_next]->stats().m_index);
          }
          break;
        case ASYNC_FRAME_STATE__END:
          break;
        default: {
          TaskOp* op = locals->m_ops[locals->m_next];
          if (op->step(guard, task)) {
            op->stats().m_ops.fetch_add(1);
            s.m_progress.fetch_add(1);
            delete op;
            // Nulling the slot keeps the destructor from deleting the operation again.
            locals->m_ops[locals->m_next++] = nullptr;
            guard.setState(ASYNC_FRAME_STATE__INIT);
            guard.execute(RC_SUCCESS);
          }
          break;
        }
      }
    }
    const RcStatus rc = guard.getRc();
    if (rc == RC_WAIT) {
      locals->m_expectResume = true;
      s.m_parks.fetch_add(1);
    }
    return rc;
  }
};

}  // namespace

void startTask(AsyncTaskPriority p, std::vector<TaskOp*> ops) {
  TaskLocals* locals = ASYNC_NEW(TaskLocals, "soak::TaskLocals", std::move(ops));
  AsyncFrame* frame = AsyncFrameCallback<Driver>::create(
      nullptr, &Driver::get(), &Driver::taskMain, "RcStatus soak::Driver::taskMain(AsyncTask*, AsyncFrame*)");
  // Must precede createAsyncTask: taskMain uses the locals without a null check as soon as the
  // task runs.
  frame->setFrameLocals(locals);
  AsyncTaskControlPriority::getControl(p)->createAsyncTask(AsyncTaskQueue::ASYNC_TASK_Q_ID__RDY_CONTROL,
                                                           frame);
}

}  // namespace soak
