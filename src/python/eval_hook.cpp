#include "python/eval_hook.h"

#include <cstdio>

#include "core/failpoint.h"
#include "core/panic.h"
#include "core/util.h"
#include "core/thread_state.h"
#include "python/function_id.h"
#include "python/native.h"
#include "python/startup.h"
#include "python/thread_stack.h"

namespace korvane::python {

namespace {
// First sight of a code object: compute, register and cache its id. The
// interpreter may hold a pending exception here (throw() into a generator
// that has not started); it is set aside so it is neither lost nor replaced.
[[gnu::noinline, gnu::cold]] FunctionId assign_function_id(PyCodeObject* code) {
  FunctionId id = FunctionId::unknown();
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  auto restore = util::drop_guard([&] { PyErr_Restore(type, value, traceback); });
  panic_barrier([&] {
    KV_ASSERT(code != nullptr);
    KV_ASSERT(PYCODE_INDEX.load(std::memory_order_relaxed) != -1);
    KV_FAILPOINT("python_eval_wrapper");
    memory::NoTracking guard;
    id = set_code_object_function_id(guard, code);
  });
  return id;
}

[[gnu::noinline, gnu::cold]] void register_current_thread() {
  memory::NoTracking guard;
  panic_barrier([] { all_thread_frames().register_current_thread(current_thread_stack_handle()); });
}

[[gnu::noinline, gnu::cold]] void unregister_current_thread() {
  memory::NoTracking guard;
  panic_barrier([] { all_thread_frames().unregister_current_thread(); });
}

[[gnu::noinline, gnu::cold]] ThreadStack* create_thread_stack() {
  ThreadStack* stack = nullptr;
  panic_barrier([&] { stack = current_thread_stack_or_create(); });
  return stack;
}

const int* lasti_of(PyFrameObject* frame) { return frame ? &frame->f_lasti : nullptr; }
}  // namespace

inline FunctionId prepare_frame_for_tracing_inline(PyFrameObject* frame) {
  PyCodeObject* code = frame->f_code;
  int64_t index = PYCODE_INDEX.load(std::memory_order_relaxed);
  if (__builtin_expect(code != nullptr && index >= 0, 1)) {
    uintptr_t slot = reinterpret_cast<uintptr_t>(native::PyCode_GetExtraFast(code, Py_ssize_t(index)));
    if (__builtin_expect(slot != 0, 1)) return FunctionId{uint64_t(slot) - 1};
  }
  return assign_function_id(code);
}

FunctionId prepare_frame_for_tracing(PyFrameObject* frame) { return prepare_frame_for_tracing_inline(frame); }

extern "C" PyObject* korvane_eval_wrapper(PyThreadState* tstate, PyFrameObject* frame, int throwflag) {
  ThreadStack* stack = current_thread_stack();
  if (__builtin_expect(stack == nullptr, 0)) {
    stack = create_thread_stack();
    // The thread's stack is gone (thread exit): evaluate untracked.
    if (stack == nullptr) return _PyEval_EvalFrameDefault(tstate, frame, throwflag);
  }
  FunctionId id = prepare_frame_for_tracing_inline(frame);
  PyFrameObject* back = frame->f_back;
  int first_line = frame->f_code ? frame->f_code->co_firstlineno : 0;
  if (stack->push(&frame->f_lasti, first_line, lasti_of(back), id)) register_current_thread();
  // No cleanup object here on purpose: a thread ended by pthread_exit inside
  // the evaluation unwinds through this frame, and a landing pad would hand
  // the unwinder our own statically linked personality routine, which aborts
  // under the system unwinder. Such a thread's stack is dropped (and the
  // thread unregistered) by the stack's thread-exit destructor instead.
  PyObject* result = _PyEval_EvalFrameDefault(tstate, frame, throwflag);
  if (stack->pop(lasti_of(back))) unregister_current_thread();
  return result;
}

void install_custom_eval_function() {
  KV_ASSERT(PyGILState_Check() == 1);
  // The slot must exist before the first hooked frame looks it up.
  Py_ssize_t index = native::get_python_code_index();
  if (index < 0) {
    panic(
        "Startup check failed: Korvane found no free code object extra slot in the interpreter, so it cannot "
        "track Python frames.");
  }
  PYCODE_INDEX.store(index, std::memory_order_relaxed);
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), korvane_eval_wrapper);

  PyCodeObject* code = PyCode_NewEmpty("test", "func", 1);  // never released
  bool ok = false;
  if (code != nullptr) {
    memory::NoTracking guard;
    FunctionId id = set_code_object_function_id(guard, code);
    std::optional<FunctionId> read_back = get_code_object_function_id(code);
    void* checked = native::PyCode_GetExtraChecked(code, index);
    ok = read_back.has_value() && *read_back == id && checked == native::PyCode_GetExtraFast(code, index);
  } else {
    PyErr_Clear();
  }
  if (!ok) panic("Setting/getting code object function IDs failed, please file a bug.");
}

}  // namespace korvane::python
