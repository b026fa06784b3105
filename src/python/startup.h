#pragma once
namespace korvane::python {
// Panics when the running interpreter is not the one the library was built for.
void startup_environment_check();
// Installs the frame-evaluation hook; the caller holds the interpreter lock.
void install_custom_eval_function();
}  // namespace korvane::python
