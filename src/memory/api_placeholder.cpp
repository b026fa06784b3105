// Placeholder client: drops every command until the state thread exists.
#include <unistd.h>

#include "core/lazy.h"
#include "memory/api.h"

#include "jobs/job.h"

namespace korvane::jobs {
// Empty type, so the std::unique_ptr<jobs::CurrentJob> that dump takes and destroys names a
// complete type here.
struct CurrentJob {};
}  // namespace korvane::jobs

namespace korvane::memory {

void SendToStateThread::start_thread(Configuration&) {}
// Reports no tracking, and every command method below returns without acting, so the commands sent
// to it go nowhere.
bool SendToStateThread::is_tracking() { return false; }
void SendToStateThread::add_allocation(const NoTracking&, uint64_t, uint64_t) {}
void SendToStateThread::remove_allocation(const NoTracking&, uint64_t) {}
void SendToStateThread::add_mmap(const NoTracking&, uint64_t, uint64_t) {}
void SendToStateThread::remove_mmap(const NoTracking&, uint64_t, uint64_t) {}
void SendToStateThread::register_function(const NoTracking&, FunctionId, std::string, std::string, Linetable) {}
void SendToStateThread::register_callstack(const NoTracking&, CallstackFingerprint, Callstack) {}
void SendToStateThread::reset(const NoTracking&) {}
void SendToStateThread::dump(const NoTracking&, std::unique_ptr<jobs::CurrentJob>) {}
// Always empty, since no allocation figures exist to report.
std::optional<AllocatedMemory> SendToStateThread::get_current_allocated_memory(const NoTracking&) {
  return std::nullopt;
}
void SendToStateThread::shutdown() {}
void SendToStateThread::abort_profiling() {}

namespace {
// The single client instance that update_state() returns by reference; the lambda creates it with
// new.
SafeLazyWrapper<SendToStateThread> UPDATE_STATE([] { return new SendToStateThread(); });
// Holds getpid()'s result, cast to uint32_t, which pid() returns.
SafeLazyWrapper<uint32_t> PID([] { return new uint32_t(uint32_t(getpid())); });
}  // namespace

SendToStateThread& update_state() { return UPDATE_STATE.get(); }
void reinitialize_UPDATE_STATE_static() { UPDATE_STATE.reinitialize(); }
uint32_t pid() { return PID.get(); }
void reinitialize_PID_static() { PID.reinitialize(); }

}  // namespace korvane::memory
