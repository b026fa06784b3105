// Debug build only: exported entry points that run one sampling tracker
// without a job, for the end-to-end tests and the sampler benchmark.
#ifdef KORVANE_DEBUG

#include <sys/stat.h>
#include "core/export.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "core/log.h"
#include "core/panic.h"
#include "memory/function_registry.h"
#include "performance/performance_tracker.h"
#include "python/function_id.h"

namespace korvane::performance {
namespace {

std::mutex hook_mutex;
PerformanceTracker* hook_tracker = nullptr;  // leaked on purpose when the process ends first
std::chrono::steady_clock::time_point hook_started;

std::vector<uint8_t> from_hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(uint8_t(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// "filename\tfunction\tfirst_line\tlinetable_hex" per line: the functions the
// caller wants named in the report.
void register_functions(const char* functions, memory::HashingFunctionLocations& locations,
                        memory::CallstackCleanup& cleanup) {
  std::istringstream lines(functions ? functions : "");
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string filename, function, first_line, table;
    if (!std::getline(fields, filename, '\t') || !std::getline(fields, function, '\t') ||
        !std::getline(fields, first_line, '\t')) {
      continue;
    }
    std::getline(fields, table, '\t');
    int32_t first = int32_t(std::stol(first_line));
    python::FunctionId id = python::function_id_hash(filename, function, first);
    locations.add_function(id, filename, function);
    cleanup.insert_function_linetable(id, python::Linetable{from_hex(table), first});
    if (function == memory::ENTRY_POINT_FUNCTION_NAME) cleanup.insert_entrypoint_function(id);
  }
}

Status write_files(const std::string& directory, const archive::InMemoryArchiver& archive,
                   const std::vector<TimelineHTMLElement>& elements) {
  mkdir((directory + "/performance").c_str(), 0755);
  for (const auto& [path, bytes] : archive.files) {
    std::ofstream out(directory + "/" + path, std::ios::binary);
    out << bytes;
    if (!out) return Error("Failed to write " + path);
  }
  std::ofstream list(directory + "/timelines.txt");
  for (const auto& element : elements) {
    if (auto* h = std::get_if<ProcessHeading>(&element)) list << "heading\t" << h->text << "\n";
    if (auto* t = std::get_if<ThreadTimeline>(&element)) list << "thread\t" << t->title << "\t" << t->path << "\n";
    if (auto* c = std::get_if<NativeThreadChart>(&element)) list << "native\t" << c->title << "\t" << c->path << "\n";
  }
  return ok_status();
}

}  // namespace
}  // namespace korvane::performance

using namespace korvane;
using namespace korvane::performance;

// 0 when a tracker was started, -1 when one is already running.
KV_EXPORT int korvane_debug_performance_start() {
  NoTracking guard;
  std::lock_guard lock(hook_mutex);
  if (hook_tracker) return -1;
  hook_tracker = PerformanceTracker::create().release();
  hook_started = std::chrono::steady_clock::now();
  return 0;
}

// The sampling times the running tracker has reached since it started (a
// sample is due at each); -1 without one. Against the slices taken, it tells
// a stalled sampler from a busy machine: the sampler takes the samples of
// times it missed back to back.
KV_EXPORT long long korvane_debug_performance_due() {
  std::lock_guard lock(hook_mutex);
  if (!hook_tracker) return -1;
  return (long long)((std::chrono::steady_clock::now() - hook_started) / SAMPLING_INTERVAL);
}

// Slices taken by the running tracker; -1 without one.
KV_EXPORT long long korvane_debug_performance_samples() {
  std::lock_guard lock(hook_mutex);
  return hook_tracker ? (long long)hook_tracker->samples_taken() : -1;
}

// Stops and joins the tracker and writes its runtime files (and
// "timelines.txt", the page's timeline list) into `directory`. 0 on success;
// otherwise the error is printed to standard error.
KV_EXPORT int korvane_debug_performance_finish(const char* directory, const char* functions) {
  NoTracking guard;
  std::lock_guard lock(hook_mutex);
  if (!hook_tracker || !directory) return -1;
  int rc = -1;
  bool completed = panic_barrier([&] {
    std::unique_ptr<PerformanceTracker> tracker(std::exchange(hook_tracker, nullptr));
    tracker->stop();
    tracker->join();
    memory::HashingFunctionLocations locations;
    memory::CallstackCleanup cleanup;
    register_functions(functions, locations, cleanup);
    memory::FunctionLocationsReader reader = std::move(locations).to_reader();
    archive::InMemoryArchiver archive;
    auto elements = tracker->dump_profile(archive, reader, cleanup);
    Status written = elements.ok() ? write_files(directory, archive, elements.value()) : Status(elements.error());
    if (!written.ok()) {
      log::write_standard_error("korvane_debug_performance_finish: " + written.error().to_string() + "\n");
      return;
    }
    rc = 0;
  });
  return completed ? rc : -1;
}

#endif  // KORVANE_DEBUG
