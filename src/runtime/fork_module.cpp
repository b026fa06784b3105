// The module `_korvane_fork`: the interpreter's before-fork hook.
#include "runtime/fork.h"
#include "core/export.h"
#include "python/pyutil.h"

namespace korvane::modules {
using namespace korvane::python;

namespace {
PyObject* before_fork_without_execve(PyObject*, PyObject*) {
  FORK_WITHOUT_EXECVE = true;
  Py_RETURN_NONE;
}

PyMethodDef FORK_METHODS[] = {
    {"before_fork_without_execve", before_fork_without_execve, METH_NOARGS,
     "before_fork_without_execve()\n--\n\nPrepare for fork()-without-execve()."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef FORK_MODULE = {
    PyModuleDef_HEAD_INIT,
    "_korvane_fork",
    "Define a new Python module.",
    0,
    FORK_METHODS,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

bool FORK_CREATED = false;
}  // namespace

}  // namespace korvane::modules

KV_EXPORT PyObject* PyInit__korvane_fork() {
  using namespace korvane::modules;
  return module_entry(FORK_CREATED, "_korvane_fork", [] { return PyModule_Create(&FORK_MODULE); });
}
