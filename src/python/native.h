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

// The layout behind co_extra in CPython 3.10 (private to the interpreter;
// the hook's self-test checks it against _PyCode_GetExtra at install).
struct CodeObjectExtra {
  Py_ssize_t ce_size;
  void* ce_extras[1];
};

// The value in the code object's extra slot, or null when it has none there.
// Read directly: this runs for every frame.
inline void* PyCode_GetExtraFast(PyCodeObject* code, Py_ssize_t index) {
  const auto* extra = static_cast<const CodeObjectExtra*>(code->co_extra);
  if (extra == nullptr || index < 0 || extra->ce_size <= index) return nullptr;
  return extra->ce_extras[index];
}

// The same through the interpreter's own accessor.
inline void* PyCode_GetExtraChecked(PyCodeObject* code, Py_ssize_t index) {
  void* extra = nullptr;
  if (_PyCode_GetExtra(reinterpret_cast<PyObject*>(code), index, &extra) != 0) {
    PyErr_Clear();
    return nullptr;
  }
  return extra;
}

// True when (major, minor) is the version of the headers we were built with.
inline bool c_code_check_python_version(int major, int minor) {
  return major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION;
}

}  // namespace korvane::python::native
