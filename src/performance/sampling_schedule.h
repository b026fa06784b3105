#pragma once
// When the sampling thread samples: every interval on a fixed schedule from
// its start. Sampling times advance by the interval, never from "now", so the
// schedule does not drift, and samples that fell due during a stall are taken
// back to back. Between samples the thread sleeps until the next sampling
// time in one go (one wake-up per sample: on virtual machines each wake-up is
// costly, and an absolute deadline is met within the timer slack).
#include <cstdint>

namespace korvane::performance {

class SamplingSchedule {
 public:
  SamplingSchedule(uint64_t start_ns, uint64_t interval_ns)
      : next_ns_(start_ns + interval_ns), interval_ns_(interval_ns) {}

  bool due(uint64_t now_ns) const { return now_ns >= next_ns_; }
  void sampled() { next_ns_ += interval_ns_; }
  // The monotonic time to sleep until when not due.
  uint64_t next_ns() const { return next_ns_; }

 private:
  uint64_t next_ns_;
  uint64_t interval_ns_;
};

}  // namespace korvane::performance
