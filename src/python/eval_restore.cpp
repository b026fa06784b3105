#include "python/eval_restore.h"

namespace korvane::python {
// Placeholder until the frame hook lands: there is no hook to remove yet.
void schedule_reinstall_default_eval_function() {}
}  // namespace korvane::python
