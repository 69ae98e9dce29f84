// Combined status future. One tracked MultiFutureState holds the per-future codes and a count
// of futures still unset; one tracked observer per future writes its code and counts down. The
// observer that brings the count to zero sets the combined future and frees the state; every
// observer frees itself after its update. Updates run under the source future's guarding mutex,
// so they touch only the state and the combined future, never the source.
#include "MultiFuture.h"

#include <atomic>

namespace {

struct MultiFutureState {
  explicit MultiFutureState(size_t count) : m_codes(count, RC_SUCCESS), m_remaining(count) {}
  FutureStatus m_result;
  // Each slot is written by its own observer before its release decrement of m_remaining; the
  // last observer's acquire decrement makes all of them visible to it.
  std::vector<RcStatus> m_codes;
  std::atomic<size_t> m_remaining;

  void complete(size_t index, RcStatus code) {
    m_codes[index] = code;
    if (m_remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    RcStatus combined = RC_SUCCESS;
    for (RcStatus c : m_codes) {
      if (c != RC_SUCCESS) {
        combined = c;
        break;
      }
    }
    FutureStatus result = m_result;
    ASYNC_DELETE(this);
    result.set(combined);
  }
};

class MultiFutureObserver : public FutureInternal::FutureObserver<RcStatus> {
 public:
  MultiFutureObserver(MultiFutureState* state, size_t index) : m_state(state), m_index(index) {}
  void update(const RcStatus& val) override {
    MultiFutureState* state = m_state;
    const size_t index = m_index;
    ASYNC_DELETE(this);
    state->complete(index, val);
  }

 private:
  MultiFutureState* m_state;
  size_t m_index;
};

}  // namespace

FutureStatus MultiFuture_Status::createMultiFuture(const std::vector<FutureStatus>& futures) {
  if (futures.empty()) {
    FutureStatus done;
    done.set(RC_SUCCESS);
    return done;
  }
  MultiFutureState* state = ASYNC_NEW(MultiFutureState, "MultiFutureState", futures.size());
  // Copied before the first attach: an already-set future completes at once, and the last one
  // frees the state.
  FutureStatus result = state->m_result;
  for (size_t i = 0; i < futures.size(); ++i) {
    FutureStatus source = futures[i];
    if (source.empty()) {
      state->complete(i, RC_ERROR);
      continue;
    }
    source.attach(ASYNC_NEW(MultiFutureObserver, "MultiFutureObserver", state, i));
  }
  return result;
}
