#pragma once
// When the sampling thread samples: once in every interval of a fixed grid
// that starts one interval after the thread, at an instant drawn uniformly
// within the interval, so that a program whose work repeats with a period
// in step with the interval is not always seen at the same point of its
// cycle. The grid advances by the interval, never from "now", so the
// schedule does not drift, and samples that fell due during a stall are taken
// back to back. Between samples the thread sleeps until the next sampling
// time in one go (one wake-up per sample: on virtual machines each wake-up is
// costly, and an absolute deadline is met within the timer slack).
#include <cstdint>

#include "core/small_rng.h"

namespace korvane::performance {

class SamplingSchedule {
 public:
  SamplingSchedule(uint64_t start_ns, uint64_t interval_ns, SmallRng rng)
      : interval_start_ns_(start_ns + interval_ns), interval_ns_(interval_ns), rng_(rng) {
    draw();
  }

  bool due(uint64_t now_ns) const { return now_ns >= next_ns_; }
  void sampled() {
    interval_start_ns_ += interval_ns_;
    draw();
  }
  // The monotonic time to sleep until when not due.
  uint64_t next_ns() const { return next_ns_; }

 private:
  void draw() { next_ns_ = interval_start_ns_ + rng_.below(interval_ns_); }

  uint64_t interval_start_ns_;
  uint64_t interval_ns_;
  SmallRng rng_;
  uint64_t next_ns_ = 0;
};

}  // namespace korvane::performance
