#pragma once
// The chart of one group of native threads: thread counts per run state over
// the job, as JSON data and as an SVG line chart of our own.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "performance/thread_status.h"

namespace korvane::performance {

class NativeThreadStatusCountTimeline {
 public:
  // `items` oldest first; must not be empty (every key of a finished timeline
  // holds at least one item), which is an internal error.
  static Result<NativeThreadStatusCountTimeline> create(const std::vector<ThreadStatusCounts>& items,
                                                        std::string_view shared_library);

  bool has_data() const;
  std::string to_json() const;
  // `sample_ms`: the time each sample stands for (the time axis's labels).
  Result<std::string> to_svg(uint64_t sample_ms) const;

  uint32_t max_threads() const { return max_threads_; }
  uint32_t num_samples() const { return num_samples_; }
  const std::optional<std::vector<float>>& series(ThreadStatus s) const { return status_counts_[index_of(s)]; }

 private:
  uint32_t max_threads_ = 0;
  std::array<std::optional<std::vector<float>>, NUM_THREAD_STATUSES> status_counts_;
  uint32_t num_samples_ = 0;
  std::string shared_library_;
};

// The shortest text that reads back as the same float, whole numbers with
// ".0"; NaN and infinities (which JSON cannot hold) as null.
std::string json_float(float value);

}  // namespace korvane::performance
