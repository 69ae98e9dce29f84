// The body of a frame function that ends in its first step, shared by the frame-name tests and
// their plugin; done counts the frames that ended.
#pragma once

#include <atomic>

#include "AsyncFrame.h"

inline RcStatus runOneStep(AsyncTask* task, AsyncFrame* frame, std::atomic<int>* done) {
  RcStatus rc;
  {
    FrameGuard guard(task, frame);
    while (guard.loop()) {
      if (guard.getState() == ASYNC_FRAME_STATE__INIT) {
        guard.setState(ASYNC_FRAME_STATE__END);
        guard.execute(RC_SUCCESS);
      }
    }
    rc = guard.getRc();
  }
  if (done) done->fetch_add(1);
  return rc;
}
