// Thread creation, exported (unversioned, so a caller bound to any glibc
// version of pthread_create reaches it) so that the threads of every image
// start through pthread_main_shim: it labels the thread by the image of its
// start routine and switches it to tracking while the state-thread client runs.
#include <pthread.h>

#include <atomic>
#include <cerrno>

#include "core/export.h"
#include "core/panic.h"
#include "core/thread_state.h"
#include "memory/api.h"
#include "platform/threads.h"
#include "python/native_thread.h"

namespace korvane::memory::libc_overrides {

extern std::atomic<bool> READY_TO_INTERPOSE;

namespace native_thread = python::native_thread;

namespace {

// Removes the thread's label entry as the thread ends, however it ends: a
// return, pthread_exit or cancellation (a forced unwind runs destructors).
struct ThreadLabelEntry {
  uint64_t started;
  ~ThreadLabelEntry() {
    NoTracking guard = prevent_tracking();
    native_thread::unregister_current_thread(started);
  }
};

// The new thread's own start routine. The start data is released before the
// caller's routine runs, so no way out of the thread (return, pthread_exit,
// cancellation: a forced unwind passes through this frame) can leak it.
// Deliberately not noexcept: a forced unwind must cross this frame.
void* pthread_main_shim(void* raw) {
  native_thread::PthreadMainData* data = native_thread::PthreadMainData::unwrap(raw);
  native_thread::StartRoutine start = data->start;
  void* argument = data->argument;
  std::optional<python::FunctionId> label = data->label;
  bool no_tracking = data->no_tracking;
  {
    NoTracking guard = prevent_tracking();
    delete data;
  }
  if (memory::update_state().is_tracking()) enable_tracking_on_thread_start();
  uint64_t started = 0;
  {
    NoTracking guard = prevent_tracking();
    started = native_thread::register_current_thread(label);
  }
  ThreadLabelEntry entry{started};
  if (no_tracking) NoTracking::forever(prevent_tracking());
  return start(argument);
}

bool interposing() { return READY_TO_INTERPOSE.load(std::memory_order_relaxed); }

// A thread that a library starts for us with the default attributes (zstd's
// compression workers, the HTTP client's resolver) gets the stack of our own
// deep threads rather than the default reservation of 8 MiB.
int create_with_deep_stack(pthread_t* thread, void* data, platform::RealPthreadCreate real) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, static_cast<size_t>(platform::ThreadStack::Deep));
  int result = real(thread, &attributes, pthread_main_shim, data);
  pthread_attr_destroy(&attributes);
  return result;
}

// Threads started by the library's own threads (a resolver thread of the HTTP
// client, say) and routines in this image belong to the library: they get no
// label and never track.
int create_thread(pthread_t* thread, const pthread_attr_t* attributes, native_thread::StartRoutine start,
                  void* argument, platform::RealPthreadCreate real) {
  NoTracking guard = prevent_tracking();
  native_thread::ThreadStartDecision decision;
  if (!platform::on_own_thread()) decision = native_thread::decide_thread_start(guard, start);
  bool own = !decision.label.has_value();
  native_thread::ensure_TID_TO_DLL();
  void* data = native_thread::PthreadMainData::wrap(start, argument, decision.label, decision.no_tracking || own);
  int result = own && attributes == nullptr ? create_with_deep_stack(thread, data, real)
                                            : real(thread, attributes, pthread_main_shim, data);
  // No thread took the data: release it here, and hand back the system's
  // error number unchanged.
  if (result != 0) delete native_thread::PthreadMainData::unwrap(data);
  return result;
}

}  // namespace

}  // namespace korvane::memory::libc_overrides

namespace overrides = korvane::memory::libc_overrides;

KV_EXPORT int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                             void* argument) noexcept {
  korvane::platform::RealPthreadCreate real = korvane::platform::real_pthread_create();
  if (real == nullptr) return EAGAIN;
  if (!overrides::interposing() || korvane::PROFILING_BROKEN.is_broken()) {
    return real(thread, attributes, start, argument);
  }
  int result = EAGAIN;
  // A failure to label the thread must not reach the C caller: the thread
  // then starts unlabelled, as if profiling were off.
  bool labelled =
      korvane::panic_barrier([&] { result = overrides::create_thread(thread, attributes, start, argument, real); });
  if (!labelled) return real(thread, attributes, start, argument);
  return result;
}
