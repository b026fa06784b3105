#include "python/eval_restore.h"

#include <pthread.h>

#include "core/log.h"
#include "core/thread_state.h"
#include "platform/threads.h"
#include "python/pyweak.h"

namespace korvane::python {

namespace {
[[gnu::noinline]] void never_track_this_thread() { NoTracking::forever(prevent_tracking()); }

// A plain start routine without landing pads: taking the interpreter lock
// during finalisation ends the thread with pthread_exit, and that forced
// unwind must find no C++ handler of this (statically linked) runtime on
// its way.
void* restore_default_evaluator(void*) {
  never_track_this_thread();
  PyGILState_STATE gil = PyGILState_Ensure();
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), _PyEval_EvalFrameDefault);
  PyGILState_Release(gil);
  return nullptr;
}
}  // namespace

void schedule_reinstall_default_eval_function() {
  if (!Py_IsInitialized()) return;
  // A thread of its own: the breaking thread may hold locks that the holder
  // of the interpreter lock waits for. Until it runs, the hook keeps working.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = platform::create_own_thread(&thread, &attr, restore_default_evaluator, nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    KV_LOG_ERROR("korvane::python", "=korvane= could not start the thread that restores the default frame evaluator");
  }
}

}  // namespace korvane::python
