// The demo: starts the infrastructure, logs, runs a timer and prints what it saw.
#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "Log.h"
#include "Timer.h"

namespace {
std::atomic<int> g_ticks{0};
void onTick(ITimer::Cookie) { g_ticks.fetch_add(1); }
}  // namespace

int main() {
  Logger::instance()->setStderrLevel(InfoLevel);
  ASYNC_LOG(LogModuleCommon, InfoLevel, 3) << "demo started" << std::endl;
  ITimer* timer = Singleton<ITimer, Timer>::instance();
  timer->addTimer(&onTick, 0, 20, false);
  const u64 start = timer->getTimestampMs();
  while (g_ticks.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::cout << "timer fired " << g_ticks.load() << " times in " << (timer->getTimestampMs() - start) << " ms"
            << std::endl;
  return 0;
}
