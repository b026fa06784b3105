#include "python/native_thread.h"

#include <mutex>

#include "core/lazy.h"
#include "core/panic.h"
#include "core/utf8.h"
#include "python/function_id.h"

namespace korvane::python::native_thread {

namespace {
// Plain initial-exec TLS with constant initialisers: no constructor runs.
thread_local uint64_t THREAD_LOCAL_DLL = FunctionId::UNKNOWN;
thread_local bool THREAD_LOCAL_DLL_ABSENT = false;

struct ThreadLabels {
  std::mutex mutex;
  std::unordered_map<ThreadId, NativeThreadEntry> entries;  // live threads
  RecentlyEndedThreads ended{};
  size_t next_ended = 0;
  uint64_t started = 0;
};

// A thread removes its entry as it ends, so a reused thread handle finds none.
SafeLazyWrapper<ThreadLabels> TID_TO_DLL([] { return new ThreadLabels(); });

// After a burst of threads has ended, the map gives back the bucket array it
// grew to; a factor of 8 between growing and shrinking keeps this rare.
constexpr size_t MIN_SHRUNK_BUCKETS = 64;
void release_spare_buckets(std::unordered_map<ThreadId, NativeThreadEntry>& entries) {
  if (entries.bucket_count() > MIN_SHRUNK_BUCKETS && entries.size() * 8 < entries.bucket_count()) entries.rehash(0);
}

// Text of a path as UTF-8; bytes that do not decode become U+FFFD.
std::string lossy_utf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    auto byte = [&](size_t k) { return uint8_t(bytes[k]); };
    uint8_t lead = byte(i);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    uint32_t cp = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length != 0 && i + length <= bytes.size();
    for (size_t k = 1; valid && k < length; ++k) {
      valid = (byte(i + k) & 0xC0) == 0x80;
      cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms are not text either.
    static constexpr uint32_t MIN_FOR_LENGTH[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && cp < MIN_FOR_LENGTH[length]) valid = false;
    if (!valid) {
      append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    append_utf8(out, cp);
    i += length;
  }
  return out;
}

void native_thread_marker() {}
}  // namespace

void* PthreadMainData::wrap(StartRoutine start, void* argument, std::optional<FunctionId> label, bool no_tracking) {
  return new PthreadMainData{start, argument, label, no_tracking};
}

std::optional<std::string> get_dll_name(const void* address) {
  std::optional<std::string> path = platform::image_path_of(address);
  if (!path) return std::nullopt;
  return lossy_utf8(*path);
}

ThreadStartDecision decide_thread_start(const NoTracking& guard, StartRoutine start) {
  // This library's image is named once; it does not move.
  static const std::optional<std::string> own_image =
      get_dll_name(reinterpret_cast<const void*>(&native_thread_marker));
  std::optional<std::string> start_image = get_dll_name(reinterpret_cast<const void*>(start));
  ThreadStartDecision decision;
  decision.no_tracking = start_image && start_image->find("libopenblas") != std::string::npos;
  if (start_image == own_image) return decision;
  decision.label = calculate_and_register_function_id(guard, start_image ? std::move(*start_image) : UNKNOWN_IMAGE,
                                                      NATIVE_THREAD_FUNCTION, 0, Linetable{});
  return decision;
}

platform::RealPthreadCreate REAL_PTHREAD_CREATE() {
  platform::RealPthreadCreate create = platform::real_pthread_create();
  if (create == nullptr) panic("Failed to load pthread_create()");
  return create;
}

void startup_environment_check() { (void)REAL_PTHREAD_CREATE(); }

std::optional<FunctionId> get_current_thread_function_id() {
  if (THREAD_LOCAL_DLL_ABSENT) return std::nullopt;
  return FunctionId{THREAD_LOCAL_DLL};
}

void set_current_thread_function_id(std::optional<FunctionId> label) {
  THREAD_LOCAL_DLL_ABSENT = !label.has_value();
  THREAD_LOCAL_DLL = label ? label->value : FunctionId::UNKNOWN;
}

std::optional<Callstack> get_current_thread_callstack() {
  std::optional<FunctionId> label = get_current_thread_function_id();
  if (!label) return std::nullopt;
  return Callstack::from_vec({CallSiteId{*label, LineNumberInfo::line_number(0)}});
}

uint64_t register_current_thread(std::optional<FunctionId> label) {
  set_current_thread_function_id(label);
  ThreadId thread = platform::current_thread_id();
  pid_t kernel_tid = platform::current_tid();
  ThreadLabels& table = TID_TO_DLL.get();
  std::lock_guard lock(table.mutex);
  uint64_t started = ++table.started;
  table.entries[thread] = NativeThreadEntry{label, kernel_tid, started};
  return started;
}

void unregister_current_thread(uint64_t started) {
  ThreadId thread = platform::current_thread_id();
  ThreadLabels& table = TID_TO_DLL.get();
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(thread);
  // In a forked child the table is a fresh one, without the forking thread.
  if (it == table.entries.end() || it->second.order != started) return;
  table.ended[table.next_ended] = it->second;
  table.next_ended = (table.next_ended + 1) % RECENTLY_ENDED_THREADS;
  table.entries.erase(it);
  release_spare_buckets(table.entries);
}

size_t thread_label_count() {
  ThreadLabels& table = TID_TO_DLL.get();
  std::lock_guard lock(table.mutex);
  return table.entries.size();
}

void reinitialize_THREAD_LOCAL_DLL() { set_current_thread_function_id(FunctionId::unknown()); }
void reinitialize_TID_TO_DLL_static() { TID_TO_DLL.reinitialize(); }
void ensure_TID_TO_DLL() { (void)TID_TO_DLL.get(); }

NativeThreadsIdentifier::NativeThreadsIdentifier(std::unordered_map<ThreadId, NativeThreadEntry> entries,
                                                 const RecentlyEndedThreads& ended)
    : entries_(std::move(entries)), ended_(ended) {
  index_by_kernel_tid();
}

void NativeThreadsIdentifier::index_by_kernel_tid() {
  by_kernel_tid_.reserve(entries_.size());
  for (const auto& [thread, entry] : entries_) {
    auto [it, inserted] = by_kernel_tid_.try_emplace(entry.kernel_tid, thread);
    if (!inserted && entries_.at(it->second).order < entry.order) it->second = thread;
  }
}

NativeThreadsIdentifier NativeThreadsIdentifier::create() {
  ThreadLabels& table = TID_TO_DLL.get();
  NativeThreadsIdentifier identifier;  // filled in place: one copy of each part per sample
  {
    std::lock_guard lock(table.mutex);
    identifier.entries_.reserve(table.entries.size());
    identifier.entries_.insert(table.entries.begin(), table.entries.end());
    identifier.ended_ = table.ended;
  }
  identifier.index_by_kernel_tid();
  return identifier;
}

std::optional<FunctionId> NativeThreadsIdentifier::get_function_id(ThreadId thread) const {
  auto it = entries_.find(thread);
  if (it == entries_.end()) return FunctionId::unknown();
  return it->second.label;
}

std::optional<FunctionId> NativeThreadsIdentifier::label_of_kernel_tid(pid_t kernel_tid) const {
  if (auto it = by_kernel_tid_.find(kernel_tid); it != by_kernel_tid_.end()) return entries_.at(it->second).label;
  const NativeThreadEntry* latest = nullptr;
  for (const NativeThreadEntry& entry : ended_) {
    if (entry.order != 0 && entry.kernel_tid == kernel_tid && (!latest || latest->order < entry.order)) {
      latest = &entry;
    }
  }
  if (latest) return latest->label;
  return FunctionId::unknown();
}

}  // namespace korvane::python::native_thread
