/*
 * A small logger configured by KORVANE_LOG. start_logger parses the comma-separated spec once into
 * a Filter published through an atomic pointer. enabled picks a target's threshold from the
 * longest matching module prefix or the default, and write formats one timestamped line to
 * standard error. Until start_logger runs, enabled returns false. Standard error is written only
 * if descriptor 2 was open when the library loaded.
 */
#include "core/log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/panic.h"
#include "core/thread_state.h"

namespace korvane::log {

namespace {
struct Directive {
  std::string prefix;  // empty: the default
  Level level;
};

struct Filter {
  // With no KORVANE_LOG set, only records passing the Warn threshold are logged.
  Level default_level = Level::Warn;
  std::vector<Directive> directives;
};

std::atomic<Filter*> FILTER{nullptr};

bool parse_level(std::string_view text, Level& out) {
  static const std::pair<std::string_view, Level> names[] = {{"error", Level::Error},
                                                             {"warn", Level::Warn},
                                                             {"info", Level::Info},
                                                             {"debug", Level::Debug},
                                                             {"trace", Level::Trace}};
  std::string lower;
  // Level names compare case-insensitively: "WARN" and "Warn" both mean Warn.
  for (char c : text) lower += char(tolower(static_cast<unsigned char>(c)));
  for (auto& [name, level] : names) {
    if (lower == name) {
      out = level;
      return true;
    }
  }
  if (lower == "off") {
    // "off" maps to Level(0); enabled passes only levels whose value is at most the threshold's.
    out = Level(0);
    return true;
  }
  return false;
}

Filter* parse_filter(const char* spec) {
  auto* filter = new Filter();
  if (spec == nullptr) return filter;
  std::string_view rest(spec);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Empty items, from ",," or a trailing comma, are skipped.
    if (item.empty()) continue;
    size_t eq = item.find('=');
    Level level;
    if (eq == std::string_view::npos) {
      if (parse_level(item, level)) {
        filter->default_level = level;
      } else {
        // A bare word that is not a level is a module prefix enabled at Trace, so "mod" means
        // mod=trace.
        filter->directives.push_back({std::string(item), Level::Trace});
      }
    } else if (parse_level(item.substr(eq + 1), level)) {
      filter->directives.push_back({std::string(item.substr(0, eq)), level});
    }
  }
  return filter;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN ";
    case Level::Info: return "INFO ";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}
}  // namespace

void start_logger() {
  NoTracking guard;
  Filter* filter = parse_filter(getenv("KORVANE_LOG"));
  Filter* expected = nullptr;
  // Only the first call installs a filter; a later call frees its own and panics.
  if (!FILTER.compare_exchange_strong(expected, filter)) {
    delete filter;
    panic("attempted to set a logger after the logging system was already initialized");
  }
}

bool enabled(Level level, std::string_view target) {
  Filter* filter = FILTER.load(std::memory_order_acquire);
  if (filter == nullptr) return false;
  // The longest matching module prefix wins.
  const Directive* best = nullptr;
  for (const auto& d : filter->directives) {
    if (target.substr(0, d.prefix.size()) == d.prefix &&
        (target.size() == d.prefix.size() || target.substr(d.prefix.size(), 2) == "::")) {
      if (best == nullptr || d.prefix.size() > best->prefix.size()) best = &d;
    }
  }
  Level threshold = best ? best->level : filter->default_level;
  return int(level) <= int(threshold);
}

void write(Level level, std::string_view target, std::string_view message) {
  NoTracking guard;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  gmtime_r(&tv.tv_sec, &tm);
  char stamp[40];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  // UTC seconds, then microseconds padded to six digits, the five-character level name, the target
  // and the message.
  std::string line = fmt::format("[{}.{:06}Z {} {}] {}\n", stamp, tv.tv_usec, level_name(level), target, message);
  // One write per record, so records of different threads never interleave.
  write_standard_error(line);
}

namespace {
// Taken when the library is loaded, before the program can open anything.
const bool STARTED_WITH_STANDARD_ERROR = fcntl(2, F_GETFD) != -1;
}  // namespace

void write_standard_error(std::string_view text) {
  // If descriptor 2 was closed at load, nothing is written, so a file the program later opens as
  // descriptor 2 never gets log text.
  if (!STARTED_WITH_STANDARD_ERROR) return;
  // A short or failed write is ignored.
  ssize_t unused = ::write(2, text.data(), text.size());
  (void)unused;
}

}  // namespace korvane::log
