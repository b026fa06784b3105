#pragma once
// Invariant failures are panics. A panic runs the panic hook (which marks
// profiling broken once the hook is installed) and then unwinds as a
// `korvane::Panic` exception up to the nearest barrier. It never unwinds into
// the profiled program: Python-facing functions turn it into a Python
// exception, senders drop it, and entry points called by C code end the
// process (after the hook has run).
#include <atomic>
#include <cxxabi.h>
#include <exception>
#include <string>
#include <utility>

namespace korvane {

struct Panic {
  std::string message;
};

// Runs the hook, then throws Panic{message}.
[[noreturn]] void panic(std::string message);

// Runs the panic hook for an exception that was not raised through panic()
// (for example std::bad_alloc inside profiler code), so that it is treated
// as a panic too. Returns the message.
std::string panic_from_exception(const std::exception& e);

// The process-wide "profiling is broken" flag.
class ProfilingBroken {
 public:
  bool is_broken() const { return flag_.load(std::memory_order_acquire); }
  // Stops tracking on the calling thread for good; the first call sets the
  // flag and schedules the restore of the default frame evaluator.
  void set_broken();

 private:
  std::atomic<bool> flag_{false};
};
extern ProfilingBroken PROFILING_BROKEN;

// What the layers above must do once profiling is broken (restore the
// interpreter's default frame evaluator). Registered once at start-up; runs on
// the thread that first sets the flag.
using ProfilingBrokenHandler = void (*)();
void set_profiling_broken_handler(ProfilingBrokenHandler handler);

// Installs the hook that marks profiling broken on every panic (then prints
// the panic, as the default hook does).
void install_panic_hook();
bool panic_hook_installed();

// Runs f; a panic (or any other C++ exception) inside it is caught and
// dropped. Forced unwinding (pthread_exit) passes through. Returns true when
// f completed.
template <class F>
bool panic_barrier(F&& f) noexcept(false) {
  try {
    std::forward<F>(f)();
    return true;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const Panic&) {
    return false;
  } catch (const std::exception& e) {
    panic_from_exception(e);
    return false;
  } catch (...) {
    return false;
  }
}

// For entry points called by C code: a panic that reaches them ends the
// process (the hook has already run).
[[noreturn]] void abort_on_escaped_panic(const char* where);

}  // namespace korvane

#define KV_STRINGIFY2(x) #x
#define KV_STRINGIFY(x) KV_STRINGIFY2(x)

// Invariant checks, in both builds.
#define KV_ASSERT(cond)                                                             \
  do {                                                                              \
    if (__builtin_expect(!(cond), 0)) ::korvane::panic("assertion failed: " #cond); \
  } while (0)
#define KV_ASSERT_MSG(cond, msg)                             \
  do {                                                       \
    if (__builtin_expect(!(cond), 0)) ::korvane::panic(msg); \
  } while (0)

// Debug-build-only checks.
#ifdef KORVANE_DEBUG
#define KV_DEBUG_ASSERT(cond) KV_ASSERT(cond)
#define KV_DEBUG_ASSERT_MSG(cond, msg) KV_ASSERT_MSG(cond, msg)
#else
#define KV_DEBUG_ASSERT(cond) ((void)0)
#define KV_DEBUG_ASSERT_MSG(cond, msg) ((void)0)
#endif
