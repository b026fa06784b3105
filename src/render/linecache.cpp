#include "render/linecache.h"

#include "core/util.h"
#include "core/thread_state.h"
#include "python/pyutil.h"

namespace korvane::render {
namespace {

using python::PyRef;

Error take_python_error() { return Error(python::take_exception_text()); }

Result<std::string> getline_with_gil(std::string_view filename, uint32_t line) {
  PyRef module = PyRef::steal(PyImport_ImportModule("linecache"));
  if (!module) return take_python_error();
  PyRef getline = PyRef::steal(PyObject_GetAttrString(module.get(), "getline"));
  if (!getline) return take_python_error();
  PyRef name = PyRef::steal(PyUnicode_FromStringAndSize(filename.data(), Py_ssize_t(filename.size())));
  if (!name) return take_python_error();
  PyRef number = PyRef::steal(PyLong_FromUnsignedLong(line));
  if (!number) return take_python_error();
  PyRef result = PyRef::steal(PyObject_CallFunctionObjArgs(getline.get(), name.get(), number.get(), nullptr));
  if (!result) return take_python_error();
  PyRef text = PyRef::steal(PyObject_Str(result.get()));
  if (!text) return take_python_error();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (!utf8) return take_python_error();
  return std::string(utf8, size_t(size));
}

}  // namespace

Result<std::string> get_source_line(std::string_view filename, uint32_t line) {
  // Taking the lock of an interpreter that is gone (or going) would hang or
  // end this thread.
  if (!Py_IsInitialized() || _Py_IsFinalizing()) return Error("the interpreter is not running");
  NoTracking no_tracking;
  python::GilGuard gil;
  return getline_with_gil(filename, line);
}

std::string LineCacher::get_source_line(std::string_view filename, uint32_t line) const {
  if (line == 0) return {};
  auto result = render::get_source_line(filename, line);
  if (!result) return {};
  return std::move(result).value();
}

}  // namespace korvane::render
