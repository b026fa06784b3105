// Placeholder until the frame hook lands: no thread has tracked frames, and
// every thread's callstack is the empty one.
#include "python/frames.h"

namespace korvane::python {
std::vector<ThreadCallstack> get_all_thread_callstacks() { return {}; }
CallstackFingerprint get_current_thread_callstack_fingerprint(const memory::NoTracking&) { return {}; }
}  // namespace korvane::python
