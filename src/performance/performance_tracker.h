#pragma once
// The per-job sampler: a thread that samples every Python thread's callstack
// and run state (and native-thread counts) once in every 47 ms interval.
#include <pthread.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "archive/archiver.h"
#include "core/error.h"
#include "python/function_locations.h"
#include "performance/timeline_html.h"

#include "performance/process_sample.h"

namespace korvane::performance {

inline constexpr std::chrono::milliseconds SAMPLING_INTERVAL{47};

class PerformanceTrackerInner;

// Asks the connected child processes for their samples (the process channel,
// a layer above, registers it at start-up); without it no child is sampled.
using ChildSampler = std::vector<ProcessPerformanceSample> (*)();
void set_child_sampler(ChildSampler sampler);

class PerformanceTracker {
 public:
  // Starts the sampling thread at once (a failure to start it panics); the
  // first sample is taken one interval later.
  static std::unique_ptr<PerformanceTracker> create();
  // Does not stop the thread: the owner calls stop (and join) first.
  ~PerformanceTracker();
  // The thread ends at once, or after the sample in progress.
  void stop();
  // Waits for the thread; a second call returns at once.
  void join();
  // Writes the runtime report files; called once, after stop and join.
  Result<std::vector<TimelineHTMLElement>> dump_profile(archive::Archiver& archiver,
                                                        const python::ReadFunctionLocations& reader,
                                                        const python::CallstackCleaner& cleaner);

  // Slices taken so far (tests and benchmarks).
  uint64_t samples_taken() const;
  // Samples that have a slice of process `pid` (tests).
  uint64_t samples_of(ProcessUid pid);

 private:
  PerformanceTracker() = default;
  std::shared_ptr<PerformanceTrackerInner> inner_;
  std::mutex thread_mutex_;
  std::optional<pthread_t> thread_;
};

}  // namespace korvane::performance
