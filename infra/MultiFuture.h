// MultiFuture_Status::createMultiFuture(futures): a future set once every given future is set:
// RC_SUCCESS when all carry RC_SUCCESS, otherwise the first non-success code in the order the
// futures were given. An empty list gives a future already set to RC_SUCCESS. The combiner
// attaches one tracked observer ("MultiFutureObserver") per future and frees it when it fired.
#pragma once

#include <vector>

#include "Future.h"

class MultiFuture_Status {
 public:
  static FutureStatus createMultiFuture(const std::vector<FutureStatus>& futures);
};
