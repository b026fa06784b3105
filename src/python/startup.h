#pragma once
#include <string>
#include <vector>

namespace korvane::python {
// The interpreter's full version string (sys.version), read once under the
// interpreter lock; not re-read after a fork.
const std::string& python_version();

// The command as the interpreter shows it in sys.orig_argv, each argument in
// the file-system encoding; empty when it cannot be read. Takes the
// interpreter lock.
std::vector<std::string> original_command_line();

// Panics when the running interpreter is not the one the library was built for.
void startup_environment_check();
// Installs the frame-evaluation hook; the caller holds the interpreter lock.
void install_custom_eval_function();
// The same in a child made by a Python-level fork, keeping the parent's
// code-object slot.
void install_custom_eval_function_in_forked_child();
}  // namespace korvane::python
