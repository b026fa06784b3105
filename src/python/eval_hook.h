#pragma once
// The frame-evaluation hook: records each frame the thread enters and leaves
// on the thread's shadow stack.
#include <optional>
#include <string>

#include "python/callstack.h"
#include "python/pyweak.h"

namespace korvane::python {

extern "C" PyObject* korvane_eval_wrapper(PyThreadState* tstate, PyFrameObject* frame, int throwflag);

FunctionId prepare_frame_for_tracing(PyFrameObject* frame);

// The start-up check's message for a running interpreter of (major, minor),
// or nothing when it is the version we were built for.
std::optional<std::string> python_version_mismatch(int major, int minor);

}  // namespace korvane::python
