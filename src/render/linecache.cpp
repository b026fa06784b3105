#include "render/linecache.h"

#include "core/util.h"
#include "core/thread_state.h"
#include "python/pyweak.h"

namespace korvane::report {
namespace {

// Owns one strong reference.
struct PyRef {
  PyObject* ptr;
  explicit PyRef(PyObject* p) : ptr(p) {}
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(ptr); }
  explicit operator bool() const { return ptr != nullptr; }
};

// The pending Python exception as text, cleared.
Error take_python_error() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef type_ref(type), value_ref(value), traceback_ref(traceback);
  std::string text = "unknown Python error";
  PyObject* described = value ? value : type;
  if (described) {
    PyRef str(PyObject_Str(described));
    const char* utf8 = str ? PyUnicode_AsUTF8(str.ptr) : nullptr;
    if (utf8) text = utf8;
    PyErr_Clear();
  }
  return Error(std::move(text));
}

Result<std::string> getline_with_gil(std::string_view filename, uint32_t line) {
  PyRef module(PyImport_ImportModule("linecache"));
  if (!module) return take_python_error();
  PyRef getline(PyObject_GetAttrString(module.ptr, "getline"));
  if (!getline) return take_python_error();
  PyRef name(PyUnicode_FromStringAndSize(filename.data(), Py_ssize_t(filename.size())));
  if (!name) return take_python_error();
  PyRef number(PyLong_FromUnsignedLong(line));
  if (!number) return take_python_error();
  PyRef result(PyObject_CallFunctionObjArgs(getline.ptr, name.ptr, number.ptr, nullptr));
  if (!result) return take_python_error();
  PyRef text(PyObject_Str(result.ptr));
  if (!text) return take_python_error();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr, &size);
  if (!utf8) return take_python_error();
  return std::string(utf8, size_t(size));
}

}  // namespace

Result<std::string> get_source_line(std::string_view filename, uint32_t line) {
  // Taking the lock of an interpreter that is gone (or going) would hang or
  // end this thread.
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return Error("the interpreter is not running");
  memory::NoTracking no_tracking;
  PyGILState_STATE gil = PyGILState_Ensure();
  auto release = util::drop_guard([gil] { PyGILState_Release(gil); });
  return getline_with_gil(filename, line);
}

std::string LineCacher::get_source_line(std::string_view filename, uint32_t line) const {
  if (line == 0) return {};
  auto result = report::get_source_line(filename, line);
  if (!result) return {};
  return std::move(result).value();
}

}  // namespace korvane::report
