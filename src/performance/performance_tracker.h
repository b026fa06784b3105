#pragma once
// The per-job sampler: a thread that samples every Python thread's callstack
// and run state (and native-thread counts) every 47 ms.
#include <memory>
#include <vector>

#include "archive/archiver.h"
#include "core/error.h"
#include "memory/function_locations.h"
#include "performance/timeline_html.h"

namespace korvane::performance {

class PerformanceTrackerInner;

class PerformanceTracker {
 public:
  // Starts the sampling thread at once (a failure to start it panics).
  static std::unique_ptr<PerformanceTracker> create();
  ~PerformanceTracker();
  void stop();
  void join();
  // Writes the runtime report files; called once, after stop and join.
  Result<std::vector<TimelineHTMLElement>> dump_profile(archive::Archiver& archiver,
                                                         const memory::ReadFunctionLocations& reader,
                                                         const memory::CallstackCleaner& cleaner);

 private:
  PerformanceTracker() = default;
  std::shared_ptr<PerformanceTrackerInner> inner_;
};

}  // namespace korvane::performance
