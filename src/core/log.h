#pragma once
// The process's logger: records with a microsecond timestamp, the level and
// the target (a module path such as "korvane::fork") go to standard error.
// Default threshold warn; KORVANE_LOG (read when the logger starts) overrides
// it, e.g. "debug" or "warn,korvane::job=debug". Before the logger is started
// records are dropped.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace korvane::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Panics when a logger was already started in this process.
void start_logger();
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Every message of the profiler to standard error goes through here, in one
// write. A process that started without a standard error (descriptor 2
// closed) gets none: a file of the program's own may hold that number now,
// and the messages go nowhere, as plain python's own do.
void write_standard_error(std::string_view text);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace korvane::log

#define KV_LOG_ERROR(target, ...) ::korvane::log::log(::korvane::log::Level::Error, target, __VA_ARGS__)
#define KV_LOG_WARN(target, ...) ::korvane::log::log(::korvane::log::Level::Warn, target, __VA_ARGS__)
#define KV_LOG_INFO(target, ...) ::korvane::log::log(::korvane::log::Level::Info, target, __VA_ARGS__)
#define KV_LOG_DEBUG(target, ...) ::korvane::log::log(::korvane::log::Level::Debug, target, __VA_ARGS__)
