#pragma once
// The ruler above the thread timelines: eleven labelled ticks over the job.
#include <cstdint>
#include <string>

#include "core/error.h"

namespace korvane::performance {

// The label of one tick; the format follows the total duration so that all
// labels of an axis share it: "1.050s", "1m 35s" or "1h 30m".
std::string elapsed_ms_to_string(uint64_t elapsed_ms, uint64_t total_ms);

// The axis SVG for a job of `duration_ms`.
Result<std::string> dump_timeline_axis(uint64_t duration_ms);

}  // namespace korvane::performance
