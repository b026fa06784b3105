// The module `_korvane_fork`: the interpreter's before-fork hook.
#include "runtime/fork.h"
#include "core/export.h"
#include "ipc/child.h"
#include "python/pyutil.h"

namespace korvane::runtime::modules {
using namespace korvane::python;

namespace {
// Set by the first before-fork hook of a process, which tries once to put the
// exit-flush module into `sys.modules`; forked children inherit both.
bool FLUSH_MODULE_LOADED = false;

PyObject* before_fork_without_execve(PyObject*, PyObject*) {
  // Every forked child registers its exit flush from this module: created
  // here once, it is not created again in each child.
  if (!FLUSH_MODULE_LOADED) {
    FLUSH_MODULE_LOADED = true;
    ipc::child::load_flush_module_for_children();
  }
  FORK_WITHOUT_EXECVE = python_fork_announced();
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

}  // namespace korvane::runtime::modules

KV_EXPORT PyObject* PyInit__korvane_fork() {
  using namespace korvane::runtime::modules;
  return module_entry(FORK_CREATED, "_korvane_fork", [] { return PyModule_Create(&FORK_MODULE); });
}
