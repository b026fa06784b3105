#pragma once
// The small native part that reaches into the interpreter's internals,
// compiled against the CPython 3.10 headers. Every function is called with
// the interpreter lock held.
#include "python/pyweak.h"

namespace korvane::python::native {

// The calling thread's current frame, or null.
inline PyFrameObject* get_current_python_frame() { return PyEval_GetFrame(); }

// A newly reserved code-object extra slot index (no free function: the slot
// holds a number, not an owned pointer); -1 when the interpreter has none left.
inline Py_ssize_t get_python_code_index() { return _PyEval_RequestCodeExtraIndex(nullptr); }

// The value in the code object's extra slot, or null when it has none there.
inline void* PyCode_GetExtraFast(PyCodeObject* code, Py_ssize_t index) {
  void* extra = nullptr;
  (void)_PyCode_GetExtra(reinterpret_cast<PyObject*>(code), index, &extra);
  return extra;
}

// True when (major, minor) is the version of the headers we were built with.
inline bool c_code_check_python_version(int major, int minor) {
  return major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION;
}

}  // namespace korvane::python::native
