// A program built against an installed asynctask: it logs one line through the logging service,
// makes one tracked allocation and frees it, checks that both reached the library, and prints
// "consumer ok".
#include <iostream>
#include <memory>
#include <string>

#include "AsyncTaskActiveObject.h"
#include "AsyncTaskActiveRunner.h"
#include "AsyncTaskSchedulingQueue.h"
#include "ExecutorWithRetries.h"
#include "Log.h"
#include "MemShield.h"
#include "TrackedAlloc.h"
#include "WorkQueue.h"

namespace {

struct ConsumerRecord {
  explicit ConsumerRecord(int value) : m_value(value) {}
  int m_value;
};

}  // namespace

int main() {
  const std::string text = "consumer logging through the installed library";
  auto capture = std::make_shared<LogCaptureSink>();
  Logger::instance()->addSink(capture, InfoLevel);
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << text << std::endl;
  Logger::instance()->removeSink(capture);
  if (!capture->contains(text)) {
    std::cerr << "the log line did not reach the capture sink" << std::endl;
    return 1;
  }

  ConsumerRecord* record = ASYNC_NEW(ConsumerRecord, "ConsumerRecord", 42);
  const u64 liveWhileHeld = MemShield::instance()->liveCount("ConsumerRecord");
  const int value = record->m_value;
  ASYNC_DELETE(record);
  const u64 liveAfterFree = MemShield::instance()->liveCount("ConsumerRecord");
  if (value != 42 || liveWhileHeld != 1 || liveAfterFree != 0) {
    std::cerr << "tracked allocation not counted: live while held " << liveWhileHeld << ", after free "
              << liveAfterFree << std::endl;
    return 1;
  }

  // The pool headers link: a scheduling queue needs no task for a select and release.
  {
    AsyncTaskSchedulingQueue queue(Normal);
    int item = 0;
    queue.addObject(&item);
    queue.markWorkStatus(&item, true);
    void* selected = queue.selectNextObjectForWork(true);
    if (selected != &item) {
      std::cerr << "the scheduling queue did not hand out its ready object" << std::endl;
      return 1;
    }
    queue.releaseObject(&item);
    queue.removeObject(&item, nullptr);
  }

  std::cout << "consumer ok" << std::endl;
  return 0;
}
