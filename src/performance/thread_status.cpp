/*
 * Maps each thread status to its report texts and colours, with a fallback text for values outside
 * the enum.
 */
#include "performance/thread_status.h"

#include <fmt/format.h>

namespace korvane::performance {

std::string_view variant_name(ThreadStatus s) {
  switch (s) {
    case ThreadStatus::Running: return "Running";
    case ThreadStatus::Waiting: return "Waiting";
    case ThreadStatus::Uninterruptible: return "Uninterruptible";
    case ThreadStatus::Other: return "Other";
  }
  // Reached only for a value outside the four enumerators, such as an out-of-range byte cast to
  // ThreadStatus.
  return "Other";
}

std::string_view display_name(ThreadStatus s) {
  switch (s) {
    case ThreadStatus::Running: return "CPU";
    case ThreadStatus::Waiting: return "Waiting";
    case ThreadStatus::Uninterruptible: return "Uninterruptible wait";
    case ThreadStatus::Other: return "Other";
  }
  return "Other";
}

std::string_view get_extended_name(ThreadStatus s) {
  switch (s) {
    case ThreadStatus::Running: return "➤ CPU ➤";
    case ThreadStatus::Waiting: return "⧗ Waiting ⧗";
    case ThreadStatus::Uninterruptible: return "⧗ Uninterruptible wait ⧗";
    case ThreadStatus::Other: return "? Other ?";
  }
  return "? Other ?";
}

Rgb get_color(ThreadStatus s) {
  if (s == ThreadStatus::Running) return {178, 178, 255};
  // Every status other than Running shares this one colour.
  return {255, 178, 100};
}

std::string get_css_color(ThreadStatus s) {
  Rgb c = get_color(s);
  // Each channel is printed as lowercase hex, e.g. Running {178,178,255} gives "#b2b2ff" and every
  // other status gives "#ffb264".
  return fmt::format("#{:x}{:x}{:x}", c.r, c.g, c.b);
}

}  // namespace korvane::performance
