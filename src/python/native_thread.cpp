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

// A start routine's image as named once, with the linker's unload count at
// that time.
struct NamedStartRoutine {
  StartRoutine start = nullptr;
  uint64_t unloads = 0;
  std::optional<std::string> image;
};
inline constexpr size_t NAMED_START_ROUTINES = 8;

struct ThreadLabels {
  std::mutex mutex;
  std::unordered_map<ThreadId, NativeThreadEntry> entries;  // live threads
  RecentlyEndedThreads ended{};
  size_t next_ended = 0;
  uint64_t started = 0;

  // Naming an image costs tens of thousands of instructions, and nearly
  // every thread of a program starts from one routine (the interpreter's):
  // the routines named last, oldest replaced first. Never held while the
  // linker is asked (a library's constructor may start threads while the
  // linker holds its own lock).
  std::mutex named_mutex;
  std::array<NamedStartRoutine, NAMED_START_ROUTINES> named{};
  size_t next_named = 0;
};

// A thread removes its entry as it ends, so a reused thread handle finds none.
SafeLazyWrapper<ThreadLabels> TID_TO_DLL([] { return new ThreadLabels(); });

// After a burst of threads has ended, the map gives back the bucket array it
// grew to; a factor of 8 between growing and shrinking keeps this rare.
constexpr size_t MIN_SHRUNK_BUCKETS = 64;
void release_spare_buckets(std::unordered_map<ThreadId, NativeThreadEntry>& entries) {
  if (entries.bucket_count() > MIN_SHRUNK_BUCKETS && entries.size() * 8 < entries.bucket_count()) entries.rehash(0);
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

namespace {
// A name given before an image was unloaded is not taken: the routine's
// address may lie in another image now.
std::optional<std::string> image_of_start_routine(StartRoutine start) {
  ThreadLabels& table = TID_TO_DLL.get();
  uint64_t unloads = platform::image_unload_count();
  {
    std::lock_guard lock(table.named_mutex);
    for (const NamedStartRoutine& named : table.named) {
      if (named.start == start && named.unloads == unloads) return named.image;
    }
  }
  std::optional<std::string> image = get_dll_name(reinterpret_cast<const void*>(start));
  std::lock_guard lock(table.named_mutex);
  table.named[table.next_named] = NamedStartRoutine{start, unloads, image};
  table.next_named = (table.next_named + 1) % NAMED_START_ROUTINES;
  return image;
}
}  // namespace

ThreadStartDecision decide_thread_start(const NoTracking& guard, StartRoutine start) {
  // This library's image is named once; it does not move.
  static const std::optional<std::string> own_image =
      get_dll_name(reinterpret_cast<const void*>(&native_thread_marker));
  std::optional<std::string> start_image = image_of_start_routine(start);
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
