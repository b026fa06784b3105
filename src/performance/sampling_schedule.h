#pragma once
// When the sampling thread samples: every interval on a fixed schedule from
// its start. Sampling times advance by the interval, never from "now", so the
// schedule does not drift, and samples that fell due during a stall are taken
// back to back.
#include <algorithm>
#include <cstdint>

namespace korvane::performance {

class SamplingSchedule {
 public:
  SamplingSchedule(uint64_t start_ns, uint64_t interval_ns, uint64_t max_sleep_ns)
      : next_ns_(start_ns + interval_ns), interval_ns_(interval_ns), max_sleep_ns_(max_sleep_ns) {}

  bool due(uint64_t now_ns) const { return now_ns >= next_ns_; }
  void sampled() { next_ns_ += interval_ns_; }
  // How long to sleep before looking again (only when not due).
  uint64_t sleep_ns(uint64_t now_ns) const { return std::min(max_sleep_ns_, next_ns_ - now_ns); }

 private:
  uint64_t next_ns_;
  uint64_t interval_ns_;
  uint64_t max_sleep_ns_;
};

}  // namespace korvane::performance
