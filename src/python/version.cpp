/*
 * Reads two facts from the running interpreter under its lock: the version string, fetched once
 * per process and cached, and sys.orig_argv, encoded to file-system bytes afresh on each call.
 */
#include <mutex>
#include <string>

#include "core/thread_state.h"
#include "python/pyutil.h"
#include "python/startup.h"

namespace korvane::python {

const std::string& python_version() {
  static std::once_flag once;
  // Allocated once and never freed, so the reference handed out stays valid for the rest of the
  // process.
  static const std::string* version = nullptr;  // never freed
  std::call_once(once, [] {
    NoTracking guard;
    GilGuard gil;
    version = new std::string(Py_GetVersion());
  });
  return *version;
}

std::vector<std::string> original_command_line() {
  GilGuard gil;
  std::vector<std::string> arguments;
  PyObject* list = PySys_GetObject("orig_argv");  // borrowed
  if (list == nullptr || !PyList_Check(list)) return arguments;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    // An element that is not a str, or that fails to encode, empties the whole result rather than
    // leaving a partial command; the clear drops the encoding error.
    PyRef bytes = PyUnicode_Check(item) ? PyRef::steal(PyUnicode_EncodeFSDefault(item)) : PyRef();
    if (!bytes) {
      PyErr_Clear();
      return {};
    }
    // The length comes from the bytes object, so embedded NUL bytes are kept.
    arguments.emplace_back(PyBytes_AS_STRING(bytes.get()), size_t(PyBytes_GET_SIZE(bytes.get())));
  }
  return arguments;
}

}  // namespace korvane::python
