// Placeholder until the frame hook lands.
#include "python/startup.h"

namespace korvane::python {
void startup_environment_check() {}
void install_custom_eval_function() {}
}  // namespace korvane::python
