/*
 * A background thread samples the own process and any connected child processes on a schedule, and
 * each round's results are split two ways: per-callstack counts for the flamegraphs, and one time
 * slice for the callstack timeline and another for the native-thread timeline. PerformanceTracker
 * is a thin owner of a shared PerformanceTrackerInner that the sampling thread also holds, so the
 * inner state lives as long as either side needs it. Every accumulator has its own mutex. The
 * expected order is create, then stop, then join, then dump_profile; stop sets the finished flag
 * and wakes the sleeping thread.
 */
#include "performance/performance_tracker.h"

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <unordered_map>

#include "core/checked.h"
#include "core/failpoint.h"
#include "core/hash.h"
#include "core/panic.h"
#include "core/thread_state.h"
#include "performance/process_sample.h"
#include "performance/runtime_report.h"
#include "performance/sampling_schedule.h"
#include "performance/small_rng.h"
#include "performance/time_axis.h"
#include "performance/timeline.h"
#include "platform/threads.h"

namespace korvane::performance {

namespace {

// The return value of clock_gettime is not checked; schedule times and sleep deadlines all use
// this nanosecond count.
uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000ull + uint64_t(ts.tv_nsec);
}

// Null until set_child_sampler stores a function; the release store paired with the acquire load
// makes the stored pointer visible to the sampling thread.
std::atomic<ChildSampler> CHILD_SAMPLER{nullptr};

// Samples from connected child processes that answered in time.
std::vector<ProcessPerformanceSample> sample_children() {
  ChildSampler sampler = CHILD_SAMPLER.load(std::memory_order_acquire);
  return sampler ? sampler() : std::vector<ProcessPerformanceSample>{};
}

}  // namespace

void set_child_sampler(ChildSampler sampler) { CHILD_SAMPLER.store(sampler, std::memory_order_release); }

class PerformanceTrackerInner {
 public:
  void open_process_table() {
    std::lock_guard lock(process_table_mutex_);
    process_table_.open_now();
  }

  // Children go first, then the own process, all into the same two slices. One call therefore adds
  // exactly one slice to each timeline collector and bumps samples_taken once, however many
  // processes answered.
  void add_all_samples() {
    std::vector<std::pair<ThreadKey, CallstackWithStatus>> callstack_slice;
    std::vector<std::pair<NativeKey, ThreadStatusCounts>> native_slice;
    for (auto& child : sample_children()) add_process_sample(std::move(child), callstack_slice, native_slice);

    ProcessPerformanceSample own;
    {
      // The process table lock is held only while the own process is read, not while the samples
      // are merged.
      std::lock_guard lock(process_table_mutex_);
      own = ProcessPerformanceSample::current_process(process_table_);
    }
    add_process_sample(std::move(own), callstack_slice, native_slice);
    {
      std::lock_guard lock(callstack_samples_mutex_);
      callstack_samples_.add_time_slice(std::move(callstack_slice));
    }
    {
      std::lock_guard lock(native_samples_mutex_);
      native_samples_.add_time_slice(std::move(native_slice));
    }
    samples_taken_.fetch_add(1, std::memory_order_relaxed);
  }

  Status dump_flamegraphs(archive::Archiver& archiver, const python::ReadFunctionLocations& reader,
                          const python::CallstackCleaner& cleaner) {
    std::lock_guard lock(callstack_counts_mutex_);
    return runtime_report::dump_flamegraphs(callstack_counts_, archiver, reader, cleaner);
  }

  Result<std::vector<TimelineHTMLElement>> dump_timelines(archive::Archiver& archiver,
                                                          const python::ReadFunctionLocations& reader,
                                                          const python::CallstackCleaner& cleaner) {
    std::lock_guard callstack_lock(callstack_samples_mutex_);
    // std::exchange leaves fresh, empty collectors of the same capacity behind. The callstack lock
    // is still held when the native lock is taken; add_all_samples never holds both at once, so
    // this order cannot deadlock against it.
    CallstackSamples callstacks = std::exchange(callstack_samples_, CallstackSamples(TIMELINE_ALLOWED_SAMPLES));
    std::lock_guard native_lock(native_samples_mutex_);
    NativeSamples natives = std::exchange(native_samples_, NativeSamples(TIMELINE_ALLOWED_SAMPLES));

    CallstackTimeline callstack_timeline = std::move(callstacks).finish();
    // For example, 100 time slices at 47 ms give 4700 ms; saturating_mul caps the value instead of
    // wrapping.
    uint64_t duration_ms =
        saturating_mul<uint64_t>(callstack_timeline.number_of_timeslices(), uint64_t(SAMPLING_INTERVAL.count()));
    Result<std::string> axis = dump_timeline_axis(duration_ms);
    if (!axis.ok()) return axis.take_error().context("Failed to dump timeline axis");
    NativeTimeline native_timeline = std::move(natives).finish();
    // An archive failure here is returned without added context, unlike the axis failure above.
    Status added = archiver.add_file("performance/timeline_axis.svg", axis.value());
    if (!added.ok()) return added.take_error();
    return runtime_report::dump_timelines(std::move(callstack_timeline), std::move(native_timeline), archiver, reader,
                                          cleaner);
  }

  bool is_running() const { return !finished_.load(std::memory_order_acquire); }
  // The flag is set under stop_mutex_, so a waiter cannot read false and then block after the
  // notify has already gone out.
  void finish() {
    {
      std::lock_guard lock(stop_mutex_);
      finished_.store(true, std::memory_order_release);
    }
    stop_signal_.notify_all();
  }
  // Sleeps until `deadline_ns` on the monotonic clock (steady_clock waits on
  // CLOCK_MONOTONIC with an absolute deadline) or until finish is called, so
  // that a finishing job does not wait out the rest of an interval. True
  // when finished.
  bool sleep_until_or_finished(uint64_t deadline_ns) {
    std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadline_ns)};
    std::unique_lock lock(stop_mutex_);
    // The predicate is checked before waiting and after every wakeup. A finish before the call
    // returns true at once, a spurious wakeup does not end the wait, and false means the deadline
    // passed.
    return stop_signal_.wait_until(lock, deadline, [this] { return finished_.load(std::memory_order_acquire); });
  }
  uint64_t samples_taken() const { return samples_taken_.load(std::memory_order_relaxed); }
  // A pid that was never sampled gives 0; find does not insert an entry.
  uint64_t samples_of(ProcessUid pid) {
    std::lock_guard lock(samples_by_process_mutex_);
    auto found = samples_by_process_.find(pid);
    return found == samples_by_process_.end() ? 0 : found->second;
  }

 private:
  void add_process_sample(ProcessPerformanceSample sample,
                          std::vector<std::pair<ThreadKey, CallstackWithStatus>>& callstack_slice,
                          std::vector<std::pair<NativeKey, ThreadStatusCounts>>& native_slice) {
    {
      std::lock_guard lock(samples_by_process_mutex_);
      // Counts once per sample for each process, however many threads that process has.
      ++samples_by_process_[sample.pid];
    }
    add_process_callstack_samples(sample.pid, std::move(sample.python_thread_callstacks), callstack_slice);
    for (const auto& [label, counts] : sample.native_threads) {
      native_slice.emplace_back(NativeKey{sample.pid, label}, counts);
    }
  }

  void add_process_callstack_samples(ProcessUid pid, std::vector<PythonThreadSample> threads,
                                     std::vector<std::pair<ThreadKey, CallstackWithStatus>>& slice) {
    std::lock_guard lock(callstack_counts_mutex_);
    for (auto& thread : threads) {
      // The callstack is shared between the slice entry and the count key, so each sampled stack
      // is stored only once.
      auto callstack = std::make_shared<const python::Callstack>(std::move(thread.callstack));
      slice.emplace_back(ThreadKey{pid, thread.thread}, CallstackWithStatus::sampled(thread.status, callstack));
      // operator[] starts a new key at 0, so the first sighting of a stack and status gives a
      // count of 1.
      uint64_t& count = callstack_counts_[RuntimeCountKey{std::move(callstack), thread.status}];
      count = saturating_add<uint64_t>(count, 1);
    }
  }

  std::mutex callstack_counts_mutex_;
  RuntimeCounts callstack_counts_{0, RuntimeCountKeyHash{random_hash_seeds()}};
  std::mutex callstack_samples_mutex_;
  CallstackSamples callstack_samples_{TIMELINE_ALLOWED_SAMPLES};
  std::mutex native_samples_mutex_;
  NativeSamples native_samples_{TIMELINE_ALLOWED_SAMPLES};
  std::mutex process_table_mutex_;
  ProcessTable process_table_;
  std::atomic<bool> finished_{false};
  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
  std::atomic<uint64_t> samples_taken_{0};
  std::mutex samples_by_process_mutex_;
  std::unordered_map<ProcessUid, uint64_t> samples_by_process_;
};

namespace {

void run_sampling_thread(const std::shared_ptr<PerformanceTrackerInner>& inner) {
  NoTracking::forever(prevent_tracking());
  // The interval goes in as nanoseconds: 47 ms becomes 47,000,000.
  SamplingSchedule schedule(monotonic_ns(), uint64_t(std::chrono::nanoseconds(SAMPLING_INTERVAL).count()),
                            system_seeded_rng());
  for (;;) {
    uint64_t now = monotonic_ns();
    // Waking before the deadline just loops back to this check and sleeps again; a finish during
    // the sleep returns without a final sample.
    if (!schedule.due(now)) {
      if (inner->sleep_until_or_finished(schedule.next_ns())) return;
      continue;
    }
    KV_FAILPOINT("performance_thread");
    // Checked right before each sample, so a stop or broken profiling seen between the due check
    // and the sample skips that sample.
    if (PROFILING_BROKEN.is_broken() || !inner->is_running()) return;
    inner->add_all_samples();
    schedule.sampled();
  }
}

}  // namespace

std::unique_ptr<PerformanceTracker> PerformanceTracker::create() {
  std::unique_ptr<PerformanceTracker> tracker(new PerformanceTracker());
  // The table is opened here on the creating thread, before the spawn.
  tracker->inner_ = std::make_shared<PerformanceTrackerInner>();
  tracker->inner_->open_process_table();
  // Linux thread names hold at most 15 bytes.
  auto thread = platform::spawn_thread([inner = tracker->inner_] { run_sampling_thread(inner); }, "PerformanceTrac",
                                       false, platform::ThreadStack::Small);
  if (!thread.ok()) panic("Failed to start the performance tracker thread: " + thread.error().to_string());
  tracker->thread_ = thread.value();
  return tracker;
}

PerformanceTracker::~PerformanceTracker() = default;

void PerformanceTracker::stop() { inner_->finish(); }

void PerformanceTracker::join() {
  std::optional<pthread_t> thread;
  {
    std::lock_guard lock(thread_mutex_);
    // The handle is taken out under the mutex, so only one caller joins, even if several call at
    // once.
    thread = std::exchange(thread_, std::nullopt);
  }
  if (thread) pthread_join(*thread, nullptr);
}

uint64_t PerformanceTracker::samples_taken() const { return inner_->samples_taken(); }

uint64_t PerformanceTracker::samples_of(ProcessUid pid) { return inner_->samples_of(pid); }

Result<std::vector<TimelineHTMLElement>> PerformanceTracker::dump_profile(archive::Archiver& archiver,
                                                                          const python::ReadFunctionLocations& reader,
                                                                          const python::CallstackCleaner& cleaner) {
  // Flamegraphs are written first; if they fail, the timeline collectors are left untouched and
  // nothing more is written.
  Status flamegraphs = inner_->dump_flamegraphs(archiver, reader, cleaner);
  if (!flamegraphs.ok()) return flamegraphs.take_error().context("Failed to dump flamegraphs");
  return inner_->dump_timelines(archiver, reader, cleaner).context("Failed to dump timelines");
}

}  // namespace korvane::performance
