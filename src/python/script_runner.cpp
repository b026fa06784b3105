#include "python/script_runner.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

namespace korvane::python {

namespace {
// The recursion depth of the calls that led to run_script, taken out of the
// running thread's count (only the main thread runs the script).
int UNCOUNTED_DEPTH = 0;

// No object with a destructor lives across the run: the script's code runs
// inside it, and a thread it ends by pthread_exit must find no landing pad
// of this library on its way out (see the frame hook).
PyObject* run_source_file(PyObject* path, PyObject* globals) {
  const char* name = PyBytes_AS_STRING(path);
  FILE* file = fopen(name, "rbe");
  if (file == nullptr) return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
  PyCompilerFlags flags = _PyCompilerFlags_INIT;
  // Closed once read, before the code runs, as python does.
  return PyRun_FileExFlags(file, name, Py_file_input, globals, globals, 1, &flags);
}
}  // namespace

PyObject* run_script(PyObject* script, PyObject* globals) {
  // Under python no call lies below a script's module. Every call inside
  // the script is paired, so the count is back at 0 when it returns.
  PyThreadState* thread = PyThreadState_Get();
  UNCOUNTED_DEPTH += std::exchange(thread->recursion_depth, 0);
  return PyCode_Check(script) ? PyEval_EvalCode(script, globals, globals) : run_source_file(script, globals);
}

void end_script(int levels_kept) {
  int kept = std::clamp(levels_kept, 0, UNCOUNTED_DEPTH);
  PyThreadState_Get()->recursion_depth += std::exchange(UNCOUNTED_DEPTH, kept) - kept;
}

}  // namespace korvane::python
