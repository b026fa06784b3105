#include "python/eval_restore.h"

#include "core/log.h"
#include "platform/threads.h"
#include "python/pyweak.h"

namespace korvane::python {

void schedule_reinstall_default_eval_function() {
  if (!Py_IsInitialized()) return;
  // A thread of its own: the breaking thread may hold locks the interpreter
  // lock's holder waits for. Until it runs, the hook keeps working.
  Result<pthread_t> thread = platform::spawn_thread(
      [] {
        PyGILState_STATE gil = PyGILState_Ensure();
        _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), _PyEval_EvalFrameDefault);
        PyGILState_Release(gil);
      },
      std::string(), true);
  if (!thread.ok()) {
    KV_LOG_ERROR("korvane::python", "=korvane= could not restore the default frame evaluator: {}",
                 thread.error().to_string());
  }
}

}  // namespace korvane::python
