// The soak's families of operations, one small class each, grouped by the part of the library
// they drive. Each add* function appends its families to the run's list.
#pragma once

#include <memory>
#include <vector>

#include "SoakCore.h"

namespace soak {

typedef std::vector<std::unique_ptr<Family>> FamilyList;

// Semaphore, mutex, single-waiter guard, reader/writer lock, event, quiesce blocker, segment
// lock, and primitives destroyed after their waiters were released.
void addSyncFamilies(FamilyList& families);
// Sleeps, futures set from other threads, runSync from ordinary threads, async-over-thread
// actions, tasks that end early.
void addBridgeFamilies(FamilyList& families);
// Retries, work queues, active objects, runner pools and the scheduling queue.
void addPoolFamilies(FamilyList& families);

}  // namespace soak
