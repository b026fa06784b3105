/*
 * Changes the process environment with setenv and unsetenv and, while this thread's mirror flag is
 * on, repeats each change in os.environ. Python failures are cleared and ignored, so the C-level
 * change stands even when mirroring fails. EnvironmentMirror saves the thread's previous flag and
 * restores it on destruction, so mirrors nest.
 */
#include "config/config_environment.h"

#include <cstdlib>

#include "python/pyutil.h"

namespace korvane::config {

namespace {
// Per thread, so a mirror on one thread never changes how another thread's writes behave.
thread_local bool MIRROR_TO_PYTHON = false;

// os.environ, when it can be touched from here; null otherwise.
python::PyRef python_environ() {
  // Python is touched only with an initialized interpreter whose lock this thread holds; otherwise
  // only the C environment changes.
  if (!MIRROR_TO_PYTHON || !Py_IsInitialized() || !PyGILState_Check()) return {};
  // PyImport_GetModule looks os up among already imported modules and never imports it.
  python::PyRef os = python::PyRef::steal(PyImport_GetModule(python::to_py_str("os").get()));
  if (!os) {
    PyErr_Clear();
    return {};
  }
  python::PyRef environ = python::PyRef::steal(PyObject_GetAttrString(os.get(), "environ"));
  if (!environ) PyErr_Clear();
  return environ;
}
}  // namespace

void set_environment_variable(const char* name, const std::string& value) {
  setenv(name, value.c_str(), 1);
  if (python::PyRef environ = python_environ()) {
    python::PyRef text = python::to_py_str(value);
    if (!text || PyObject_SetItem(environ.get(), python::to_py_str(name).get(), text.get()) != 0) PyErr_Clear();
  }
}

void remove_environment_variable(const char* name) {
  unsetenv(name);
  if (python::PyRef environ = python_environ()) {
    // pop with a None default, so removing a name that os.environ lacks raises nothing.
    python::PyRef result = python::PyRef::steal(PyObject_CallMethod(environ.get(), "pop", "sO", name, Py_None));
    if (!result) PyErr_Clear();
  }
}

EnvironmentMirror::EnvironmentMirror(bool active) : previous_(MIRROR_TO_PYTHON) { MIRROR_TO_PYTHON = active; }
EnvironmentMirror::~EnvironmentMirror() { MIRROR_TO_PYTHON = previous_; }

}  // namespace korvane::config
