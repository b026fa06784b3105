#include "python/frames.h"

#include "core/failpoint.h"
#include "platform/memreader.h"
#include "python/fingerprint.h"
#include "python/native_thread.h"
#include "python/pyweak.h"
#include "python/thread_stack.h"

namespace korvane::python {

std::vector<ThreadCallstack> get_all_thread_callstacks() { return all_thread_frames().get_callstacks(); }

namespace {
// The `f_lasti` of the frame this thread is running, when the thread holds the
// interpreter lock: while it does, neither its thread state nor that frame
// can be freed. Null otherwise (lock released, or no Python thread state).
const int* running_frame_lasti() {
  PyThreadState* own = PyGILState_GetThisThreadState();
  if (own == nullptr || _PyThreadState_UncheckedGet() != own) return nullptr;
  PyFrameObject* frame = own->frame;
  return frame != nullptr ? &frame->f_lasti : nullptr;
}

Callstack current_thread_callstack() {
  if (ThreadStack* stack = current_thread_stack(); stack != nullptr && stack->depth() > 0) {
    Result<platform::MemoryReader> reader = platform::MemoryReader::create();
    if (reader.ok()) {
      if (std::optional<Callstack> callstack = stack->get_callstack(reader.value(), running_frame_lasti())) {
        return std::move(*callstack);
      }
    }
  }
  if (std::optional<Callstack> label = native_thread::get_current_thread_callstack()) return std::move(*label);
  return Callstack{};
}
}  // namespace

CallstackFingerprint get_current_thread_callstack_fingerprint(const NoTracking& guard) {
  KV_FAILPOINT("get_current_thread_callstack_fingerprint");
  Callstack callstack = current_thread_callstack();
  CallstackFingerprint fingerprint = callstack_fingerprint(callstack);
  local_process_fingerprint_registry().register_if_new(guard, fingerprint, callstack);
  return fingerprint;
}

}  // namespace korvane::python
