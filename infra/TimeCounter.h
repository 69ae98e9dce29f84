// TimeCounter: a rate limiter. peekAndUpdate() answers true at most once per m_msBetweenHits
// milliseconds of the timer service's monotonic clock; the call that answers true restarts the
// interval. The first call answers true (m_lastTime starts at 0). Not thread-safe: the owner's
// lock guards it.
#pragma once

#include "Defs.h"

class TimeCounter {
 public:
  explicit TimeCounter(u32 ms) : m_lastTime(0), m_msBetweenHits(ms) {}
  void setMsBetweenHits(u32 ms) { m_msBetweenHits = ms; }
  bool peekAndUpdate();

  u64 m_lastTime;
  u32 m_msBetweenHits;
};
