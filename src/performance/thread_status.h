#pragma once
// A thread's run state as sampled, with its texts and colours in reports.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::performance {

using ProcessUid = uint64_t;  // the OS process id, widened

enum class ThreadStatus : uint8_t { Running = 0, Waiting = 1, Uninterruptible = 2, Other = 3 };
inline constexpr size_t NUM_THREAD_STATUSES = 4;
inline constexpr std::array<ThreadStatus, NUM_THREAD_STATUSES> ALL_THREAD_STATUSES = {
    ThreadStatus::Running, ThreadStatus::Waiting, ThreadStatus::Uninterruptible, ThreadStatus::Other};

inline constexpr size_t index_of(ThreadStatus s) { return size_t(s); }

struct Rgb {
  uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};

// "Running", "Waiting", ...: the key used in the native-thread chart JSON.
std::string_view variant_name(ThreadStatus s);
// "CPU", "Waiting", "Uninterruptible wait", "Other".
std::string_view display_name(ThreadStatus s);
// The last frame of runtime and timeline lines, e.g. "➤ CPU ➤".
std::string_view get_extended_name(ThreadStatus s);
Rgb get_color(ThreadStatus s);
std::string get_css_color(ThreadStatus s);

// Threads per run state (whole numbers in a sample, means in a timeline).
struct ThreadStatusCounts {
  std::array<float, NUM_THREAD_STATUSES> counts{};
  float& operator[](ThreadStatus s) { return counts[index_of(s)]; }
  float operator[](ThreadStatus s) const { return counts[index_of(s)]; }
  bool operator==(const ThreadStatusCounts&) const = default;
};

}  // namespace korvane::performance
