// Placeholder sampler: no thread, no samples, no runtime report files.
#include "performance/performance_tracker.h"

namespace korvane::performance {

// Empty, so PerformanceTracker keeps its inner_ member; create leaves it null and no method here
// uses it.
class PerformanceTrackerInner {};

std::unique_ptr<PerformanceTracker> PerformanceTracker::create() {
  return std::unique_ptr<PerformanceTracker>(new PerformanceTracker());
}
PerformanceTracker::~PerformanceTracker() = default;
void PerformanceTracker::stop() {}
void PerformanceTracker::join() {}
Result<std::vector<TimelineHTMLElement>> PerformanceTracker::dump_profile(archive::Archiver&,
                                                                          const memory::ReadFunctionLocations&,
                                                                          const memory::CallstackCleaner&) {
  // Succeeds with an empty element list, so callers still go on to build their output.
  return std::vector<TimelineHTMLElement>{};
}

}  // namespace korvane::performance
