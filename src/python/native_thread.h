#pragma once
// Each thread's native-thread label: the function id of the pseudo function
// that stands for the image holding the thread's start routine. A thread the
// thread-start shim never saw keeps the all-ones id.
#include <optional>

#include "python/callstack.h"

namespace korvane::python::native_thread {

// Absent for a thread whose start routine lies in this library.
std::optional<FunctionId> get_current_thread_function_id();
void set_current_thread_function_id(std::optional<FunctionId> label);
// One call of the label's function with line 0; nothing without a label.
std::optional<Callstack> get_current_thread_callstack();
// Forked child, on the forking thread: back to the all-ones id.
void reinitialize_THREAD_LOCAL_DLL();

}  // namespace korvane::python::native_thread
