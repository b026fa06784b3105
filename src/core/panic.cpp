/*
 * Implements panics: panic and panic_from_exception run a hook that marks profiling broken, but
 * only after install_panic_hook has been called, and then prints the message with the thread's
 * name to standard error. After the hook, panic throws Panic, while abort_on_escaped_panic ends
 * the process.
 */
#include "core/panic.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/log.h"
#include "core/thread_state.h"

namespace korvane {

ProfilingBroken PROFILING_BROKEN;

namespace {
std::atomic<bool> PANIC_HANDLER_INITIALIZED{false};
std::atomic<ProfilingBrokenHandler> BROKEN_HANDLER{nullptr};

// What the default hook prints: the panic message, on one line, to stderr.
void print_panic(const std::string& message) {
  char name[32] = "<unnamed>";
  // A failed name lookup or an empty name prints as <unnamed>.
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == 0) {
    snprintf(name, sizeof name, "<unnamed>");
  }
  std::string line = "thread '";
  line += name;
  line += "' panicked at '";
  line += message;
  line += "'\n";
  // One write so that concurrent panics do not interleave.
  log::write_standard_error(line);
}

void run_hook(const std::string& message) {
  // Keeps the hook's own string allocations from being tracked on this thread.
  NoTracking guard;
  if (PANIC_HANDLER_INITIALIZED.load(std::memory_order_acquire)) {
    PROFILING_BROKEN.set_broken();
  }
  print_panic(message);
}
}  // namespace

void ProfilingBroken::set_broken() {
  // Every call, a repeat too, stops tracking here for good, because the guard is consumed and
  // never released.
  NoTracking::forever(prevent_tracking());
  // A call that finds the flag already set returns without running the handler.
  if (flag_.load(std::memory_order_acquire)) return;
  flag_.store(true, std::memory_order_release);
  // Skipped when no handler is registered.
  if (ProfilingBrokenHandler handler = BROKEN_HANDLER.load(std::memory_order_acquire)) handler();
}

void set_profiling_broken_handler(ProfilingBrokenHandler handler) {
  BROKEN_HANDLER.store(handler, std::memory_order_release);
}

void install_panic_hook() { PANIC_HANDLER_INITIALIZED.store(true, std::memory_order_release); }

bool panic_hook_installed() { return PANIC_HANDLER_INITIALIZED.load(std::memory_order_acquire); }

void panic(std::string message) {
  run_hook(message);
  throw Panic{std::move(message)};
}

std::string panic_from_exception(const std::exception& e) {
  std::string message = e.what();
  // Unlike panic, this throws nothing and leaves the message to the caller.
  run_hook(message);
  return message;
}

void abort_on_escaped_panic(const char* where) {
  std::string line = "=Korvane= a panic escaped from ";
  line += where;
  line += "; aborting\n";
  log::write_standard_error(line);
  std::abort();
}

}  // namespace korvane
