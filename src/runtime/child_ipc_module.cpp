// The module `_korvane_child_ipc`: the child's flush at interpreter exit.
#include "core/export.h"
#include "core/panic.h"
#include "memory/api.h"
#include "python/pyutil.h"

namespace korvane::runtime::modules {
using namespace korvane::python;

namespace {

PyObject* clear_child_ipc_queue(PyObject*, PyObject*) {
  return python_entry([]() -> PyObject* {
    if (PROFILING_BROKEN.is_broken()) Py_RETURN_NONE;
    {
      ReleasedGil released;
      // The close waits (at most about a second) until the IPC thread has
      // forwarded what was left in the queue.
      memory::update_state().shutdown();
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef CHILD_IPC_METHODS[] = {
    {"clear_child_ipc_queue", clear_child_ipc_queue, METH_NOARGS,
     "clear_child_ipc_queue()\n--\n\n"
     "Try to clear out the child's IPC queue to be sent to parent; to be run at\nchild process shutdown."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef CHILD_IPC_MODULE = {
    PyModuleDef_HEAD_INIT,
    "_korvane_child_ipc",
    "Define a new Python module.",
    0,
    CHILD_IPC_METHODS,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

bool CHILD_IPC_CREATED = false;
}  // namespace

}  // namespace korvane::runtime::modules

KV_EXPORT PyObject* PyInit__korvane_child_ipc() {
  using namespace korvane::runtime::modules;
  return module_entry(CHILD_IPC_CREATED, "_korvane_child_ipc", [] { return PyModule_Create(&CHILD_IPC_MODULE); });
}
