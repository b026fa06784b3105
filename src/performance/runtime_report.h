#pragma once
// The runtime part of a report: the whole-job runtime flamegraph (folded text
// and two SVGs), one timeline SVG per sampled Python thread, and a chart with
// its data per native-thread group.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/archiver.h"
#include "core/error.h"
#include "core/hash.h"
#include "python/function_locations.h"
#include "performance/thread_status.h"
#include "performance/timeline.h"
#include "performance/timeline_html.h"

namespace korvane::performance {

// Whole-job counts: equal callstacks of any thread of any process count
// together, split by run state.
struct RuntimeCountKey {
  std::shared_ptr<const python::Callstack> callstack;
  ThreadStatus status;
  bool operator==(const RuntimeCountKey& o) const { return status == o.status && *callstack == *o.callstack; }
};

struct RuntimeCountKeyHash {
  HashSeeds seeds;
  size_t operator()(const RuntimeCountKey& key) const {
    SeededHasher h(seeds);
    key.callstack->hash(h);
    h.write_u8(uint8_t(key.status));
    return size_t(h.finish());
  }
};

using RuntimeCounts = std::unordered_map<RuntimeCountKey, uint64_t, RuntimeCountKeyHash>;

namespace runtime_report {

inline constexpr const char* NO_RUNTIME_DATA_LINE = "No runtime data available, perhaps the job was too short-lived 1";
inline constexpr const char* UNSTARTED_THREAD_FRAME = "▷ (Unstarted thread) ▷";
inline constexpr const char* FINISHED_THREAD_FRAME = "▪ (Finished thread) ▪";

// Appended in place of the end of every thread timeline: status colours,
// arrow-shaped frames and a zoom that does nothing.
const std::string& extra_content_for_timeline_svg();
// Per-frame attributes of the timelines (CSS classes of status and marker frames).
const std::string& timeline_frame_attributes();

// The runtime lines (one per kept (callstack, status)), heaviest first.
std::vector<std::string> runtime_lines(const RuntimeCounts& counts, bool post_process,
                                       const python::ReadFunctionLocations& reader,
                                       const python::CallstackCleaner& cleaner);

// Writes performance.prof, performance.svg and performance-reversed.svg.
Status dump_flamegraphs(const RuntimeCounts& counts, archive::Archiver& archiver,
                        const python::ReadFunctionLocations& reader, const python::CallstackCleaner& cleaner);

// Writes performance/thread-N.svg per thread and, per native-thread group with
// data, performance/nativethreads-M.svg and .json; returns the page's list.
Result<std::vector<TimelineHTMLElement>> dump_timelines(CallstackTimeline callstacks, NativeTimeline natives,
                                                        archive::Archiver& archiver,
                                                        const python::ReadFunctionLocations& reader,
                                                        const python::CallstackCleaner& cleaner);

}  // namespace runtime_report
}  // namespace korvane::performance
