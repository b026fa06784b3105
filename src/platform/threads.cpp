#include "platform/threads.h"

#include <dlfcn.h>
#include <link.h>
#include <limits.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "core/panic.h"
#include "core/thread_state.h"
#include "platform/fork_resets.h"

namespace korvane::platform {

RealPthreadCreate real_pthread_create() {
  static std::atomic<RealPthreadCreate> cached{nullptr};
  RealPthreadCreate f = cached.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<RealPthreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
    cached.store(f, std::memory_order_release);
  }
  return f;
}

namespace {
// Sent by the kernel to the thread that caused them: blocking them would not
// keep them from that thread, only make a fault end the process at once.
constexpr int SYNCHRONOUS_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};

sigset_t asynchronous_signals() {
  sigset_t signals;
  sigfillset(&signals);
  for (int signal : SYNCHRONOUS_SIGNALS) sigdelset(&signals, signal);
  return signals;
}
}  // namespace

int create_own_thread(pthread_t* thread, pthread_attr_t* attributes, void* (*start)(void*), void* argument) {
  RealPthreadCreate create = real_pthread_create();
  if (create == nullptr) return ENOSYS;
  // The attributes' extension that holds the mask is the C library's
  // allocation, made for the profiler: never tracked.
  NoTracking guard;
  // Set in the new thread by the C library before it runs anything: the
  // creating thread's own mask never changes.
  sigset_t blocked = asynchronous_signals();
  if (int rc = pthread_attr_setsigmask_np(attributes, &blocked); rc != 0) return rc;
  return create(thread, attributes, start, argument);
}

namespace {

// Kernel ids of the running profiler threads. There are only a handful; a
// thread that finds no free slot is simply not listed.
constexpr size_t OWN_THREAD_SLOTS = 64;
std::atomic<pid_t> own_threads[OWN_THREAD_SLOTS];

// In a forked child none of the parent's profiler threads exist, and their
// ids may be given to new threads of the child.
void forget_own_threads_in_child() {
  for (auto& slot : own_threads) slot.store(0, std::memory_order_relaxed);
}

std::atomic<pid_t>* register_own_thread(pid_t tid) {
  static bool fork_reset_set = [] {
    set_fork_reset(ForkResetSlot::OwnThreads, &forget_own_threads_in_child);
    return true;
  }();
  (void)fork_reset_set;
  for (auto& slot : own_threads) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, tid, std::memory_order_acq_rel)) return &slot;
  }
  return nullptr;
}

// Constant-initialised initial-exec TLS: reading it needs no allocation.
thread_local bool ON_OWN_THREAD = false;

struct OwnThreadRegistration {
  std::atomic<pid_t>* slot;
  ~OwnThreadRegistration() {
    if (slot) slot->store(0, std::memory_order_release);
  }
};

struct ThreadStart {
  std::function<void()> body;
  std::string name;
};

void* thread_main(void* arg) {
  // Profiler threads never track, whatever they allocate.
  NoTracking::forever(prevent_tracking());
  ON_OWN_THREAD = true;
  OwnThreadRegistration registration{register_own_thread(current_tid())};
  ThreadStart* start = static_cast<ThreadStart*>(arg);
  if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.c_str());
  try {
    start->body();
  } catch (abi::__forced_unwind&) {
    delete start;
    throw;
  } catch (const Panic&) {
    // The hook has run; the thread ends.
  } catch (const std::exception& e) {
    panic_from_exception(e);
  } catch (...) {}
  delete start;
  return nullptr;
}
}  // namespace

Result<pthread_t> spawn_thread(std::function<void()> body, std::string name, bool detached, ThreadStack stack) {
  if (real_pthread_create() == nullptr) return Error("Failed to load pthread_create()");
  NoTracking guard;  // the thread's start record is the profiler's
  auto* start = new ThreadStart{std::move(body), std::move(name)};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, static_cast<size_t>(stack));
  pthread_t thread{};
  int rc = create_own_thread(&thread, &attr, thread_main, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete start;
    return Error(std::string("failed to spawn thread: ") + strerror(rc));
  }
  return thread;
}

bool on_own_thread() { return ON_OWN_THREAD; }

namespace {
// Load address of the main program: the image that holds its program headers.
const void* main_program_base() {
  static const void* base = [] {
    Dl_info info{};
    const void* headers = reinterpret_cast<const void*>(getauxval(AT_PHDR));
    return headers != nullptr && dladdr(headers, &info) != 0 ? info.dli_fbase : nullptr;
  }();
  return base;
}

std::optional<std::string> main_program_path() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer));
  if (n <= 0 || size_t(n) >= sizeof(buffer)) return std::nullopt;
  return std::string(buffer, size_t(n));
}
}  // namespace

std::optional<std::string> image_path_of(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return std::nullopt;
  if (info.dli_fbase != nullptr && info.dli_fbase == main_program_base()) {
    if (auto path = main_program_path()) return path;
  }
  if (info.dli_fname == nullptr || info.dli_fname[0] == '\0') return std::nullopt;
  return std::string(info.dli_fname);
}

namespace {
int read_unload_count(dl_phdr_info* info, size_t size, void* count) {
  if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
    *static_cast<uint64_t*>(count) = info->dlpi_subs;
  }
  return 1;  // the first image tells
}
}  // namespace

uint64_t image_unload_count() {
  uint64_t count = 0;
  dl_iterate_phdr(read_unload_count, &count);
  return count;
}

bool is_own_thread(pid_t tid) {
  for (const auto& slot : own_threads) {
    if (slot.load(std::memory_order_acquire) == tid) return true;
  }
  return false;
}

bool creating_own_thread() {
  if (current_thread_state().kind == TrackingKind::TemporarilyNotTracking) return true;
  return is_own_thread(current_tid());
}

pid_t current_tid() { return pid_t(syscall(SYS_gettid)); }
uint64_t current_thread_id() { return uint64_t(pthread_self()); }

}  // namespace korvane::platform
