#include "python/eval_hook.h"

#include <cstddef>
#include <cstdio>

#include "core/failpoint.h"
#include "core/panic.h"
#include "core/util.h"
#include "core/thread_state.h"
#include "python/function_id.h"
#include "python/native.h"
#include "python/startup.h"
#include "python/thread_stack.h"

// The interpreter's own evaluator, called through its GOT entry directly
// (no PLT stub): the hook calls it for every frame.
extern "C" __attribute__((noplt)) PyObject* _PyEval_EvalFrameDefault(PyThreadState* tstate, PyFrameObject* f,
                                                                     int throwflag);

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
    NoTracking guard;
    id = set_code_object_function_id(guard, code);
  });
  return id;
}

[[gnu::noinline, gnu::cold]] void register_current_thread() {
  NoTracking guard;
  panic_barrier([] { all_thread_frames().register_current_thread(current_thread_stack_handle()); });
}

[[gnu::noinline, gnu::cold]] void unregister_current_thread() {
  NoTracking guard;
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

namespace {
// Every frame the common case below does not cover: the thread's first
// frame (or its first tracked one), a code object seen for the first time,
// a frame without a caller frame, a stack at its depth limit (whose frames
// go untracked).
[[gnu::noinline]] PyObject* eval_tracked(PyThreadState* tstate, PyFrameObject* frame, int throwflag) {
  ThreadStack* stack = current_thread_stack();
  if (__builtin_expect(stack == nullptr, 0)) {
    stack = create_thread_stack();
    // The thread's stack is gone (thread exit): evaluate untracked.
    if (stack == nullptr) return _PyEval_EvalFrameDefault(tstate, frame, throwflag);
  }
  // Past the deepest count a frame is neither pushed nor popped, so that the
  // pops of the counted frames below it stay in step with their pushes.
  if (__builtin_expect(stack->depth_is_saturated(), 0)) return _PyEval_EvalFrameDefault(tstate, frame, throwflag);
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

}  // namespace

// The pop of the common case when at most one frame is counted: the thread's
// last tracked frame returns, and the thread leaves the list.
extern "C" [[gnu::used, gnu::cold]] void korvane_eval_pop_rare(const int* back_lasti) {
  if (current_thread_stack()->pop(back_lasti)) unregister_current_thread();
}

extern "C" [[gnu::used]] PyObject* korvane_eval_general(PyThreadState* tstate, PyFrameObject* frame, int throwflag) {
  return eval_tracked(tstate, frame, throwflag);
}

// The hook below is x86-64 assembly for the System V calling convention and
// the ELF initial-exec TLS model.
#if !defined(__x86_64__) || !defined(__linux__)
#error "the frame hook is written for x86-64 Linux only"
#endif

// The offsets the hook's assembly below uses, checked against the headers.
#define KV_F_BACK 24
#define KV_F_CODE 32
#define KV_F_LASTI 96
#define KV_CO_EXTRA 144
#define KV_TS_INDEX_POINTER 0
#define KV_TS_DEPTH 8
#define KV_TS_FUNCTIONS 16
#define KV_TS_INDEXES 16016
#define KV_TS_INDEXES_BEFORE 16012
#define KV_TS_SLOTS 2000
#define KV_TS_MAX_DEPTH 65535
struct ThreadStackLayout {
  static_assert(offsetof(PyFrameObject, f_back) == KV_F_BACK);
  static_assert(offsetof(PyFrameObject, f_code) == KV_F_CODE);
  static_assert(offsetof(PyFrameObject, f_lasti) == KV_F_LASTI && sizeof(PyFrameObject::f_lasti) == 4);
  static_assert(offsetof(PyCodeObject, co_extra) == KV_CO_EXTRA);
  static_assert(offsetof(native::CodeObjectExtra, ce_size) == 0 && offsetof(native::CodeObjectExtra, ce_extras) == 8);
  static_assert(offsetof(ThreadStack, index_pointer_) == KV_TS_INDEX_POINTER);
  static_assert(offsetof(ThreadStack, depth_) == KV_TS_DEPTH && sizeof(ThreadStack::depth_) == 2);
  static_assert(offsetof(ThreadStack, functions_) == KV_TS_FUNCTIONS && sizeof(ThreadStack::functions_[0]) == 8);
  static_assert(offsetof(ThreadStack, indexes_) == KV_TS_INDEXES && sizeof(ThreadStack::indexes_[0]) == 4);
  static_assert(KV_TS_INDEXES_BEFORE == KV_TS_INDEXES - 4);
  static_assert(KV_TS_SLOTS == THREAD_STACK_SLOTS && KV_TS_MAX_DEPTH == MAX_DEPTH);
  static_assert(sizeof(PYCODE_FIRST_LINE_INDEX) == 8);
};
#define KV_STR2(x) #x
#define KV_STR(x) KV_STR2(x)

// korvane_eval_wrapper, the frame hook. The common case is written out by
// hand: it runs for every Python call, and the compiler's version spends a
// third more instructions on register saves and address arithmetic. It is
// exactly ThreadStack::push and pop around the evaluation (a unit test runs
// Python code under both and compares the stacks), for the common case:
// a tracked thread with a frame already counted (depth 1 to 65534; a thread
// without a stack sees the empty stand-in, depth 0), a code object whose id
// and first line are cached in its extras (the extras bounded by the
// first-line slot, the later of the two, compared unsigned so that the -1
// of "not reserved" finds nothing), a caller frame. Everything else goes to
// korvane_eval_general with the arguments untouched. The thread's stack is
// read again after the evaluation rather than kept: it lives until the
// thread's exit, which no evaluation returns from. No landing pad, only
// unwind information: a thread ended by pthread_exit inside the evaluation
// unwinds through this frame (see eval_tracked).
// Its frame is the least a call allows, the return address and one saved
// register (the stack stays 16-byte aligned for the evaluator): a Python call
// costs 16 bytes of C stack more than without the hook, at any depth. Past
// the last slot a frame is counted, not stored (out of line): a runaway
// recursion stays in the common case all the way down.
//   rdi: thread state, rsi: frame, edx: throw flag (kept for the call)
//   rcx: f_back, r8: extras, r9: first-line slot index, then the first line,
//   r10: id + 1, rax: stack, r11: depth; rbx: &f_back->f_lasti across the call
asm(R"(
    .text
    .p2align 4
    .globl korvane_eval_wrapper
    .hidden korvane_eval_wrapper
    .type korvane_eval_wrapper, @function
korvane_eval_wrapper:
    .cfi_startproc
    movq    )" KV_STR(KV_F_BACK) R"((%rsi), %rcx
    testq   %rcx, %rcx
    je      .Lkv_general
    movq    )" KV_STR(KV_F_CODE) R"((%rsi), %rax
    movq    )" KV_STR(KV_CO_EXTRA) R"((%rax), %r8
    testq   %r8, %r8
    je      .Lkv_general
    movq    kv_pycode_first_line_index(%rip), %r9
    cmpq    (%r8), %r9
    jae     .Lkv_general
    movq    (%r8,%r9,8), %r10
    movq    8(%r8,%r9,8), %r9
    testq   %r10, %r10
    je      .Lkv_general
    movq    kv_thread_stack@gottpoff(%rip), %rax
    movq    %fs:(%rax), %rax
    movzwl  )" KV_STR(KV_TS_DEPTH) R"((%rax), %r11d
    leal    -1(%r11), %r8d
    cmpl    $)" KV_STR(KV_TS_SLOTS) R"( - 2, %r8d
    ja      .Lkv_beyond_slots
    movl    )" KV_STR(KV_F_LASTI) R"((%rcx), %r8d
    movl    %r8d, )" KV_STR(KV_TS_INDEXES_BEFORE) R"((%rax,%r11,4)
    decq    %r10
    movq    %r10, )" KV_STR(KV_TS_FUNCTIONS) R"((%rax,%r11,8)
    movl    %r9d, )" KV_STR(KV_TS_INDEXES) R"((%rax,%r11,4)
.Lkv_push_counted:
    leaq    )" KV_STR(KV_F_LASTI) R"((%rsi), %r8
    movq    %r8, )" KV_STR(KV_TS_INDEX_POINTER) R"((%rax)
    incl    %r11d
    movw    %r11w, )" KV_STR(KV_TS_DEPTH) R"((%rax)
    pushq   %rbx
    .cfi_adjust_cfa_offset 8
    .cfi_offset %rbx, -16
    leaq    )" KV_STR(KV_F_LASTI) R"((%rcx), %rbx
    call    *_PyEval_EvalFrameDefault@GOTPCREL(%rip)
    movq    kv_thread_stack@gottpoff(%rip), %rcx
    movq    %fs:(%rcx), %rcx
    movzwl  )" KV_STR(KV_TS_DEPTH) R"((%rcx), %edx
    cmpl    $1, %edx
    jbe     .Lkv_pop_rare
    movq    %rbx, )" KV_STR(KV_TS_INDEX_POINTER) R"((%rcx)
    decl    %edx
    movw    %dx, )" KV_STR(KV_TS_DEPTH) R"((%rcx)
    .cfi_remember_state
    popq    %rbx
    .cfi_adjust_cfa_offset -8
    .cfi_restore %rbx
    ret
    .cfi_restore_state
.Lkv_pop_rare:
    movq    %rbx, %rdi
    movq    %rax, %rbx
    call    korvane_eval_pop_rare
    movq    %rbx, %rax
    popq    %rbx
    .cfi_adjust_cfa_offset -8
    .cfi_restore %rbx
    ret
# Depth 0 (r8d: -1) and the saturated depth go to the general path; a frame
# past the slots is only counted, the one right after the last slot first
# freezes that slot's position.
.Lkv_beyond_slots:
    cmpl    $)" KV_STR(KV_TS_MAX_DEPTH) R"( - 1, %r8d
    jae     .Lkv_general
    cmpl    $)" KV_STR(KV_TS_SLOTS) R"(, %r11d
    jne     .Lkv_push_counted
    movl    )" KV_STR(KV_F_LASTI) R"((%rcx), %r8d
    movl    %r8d, )" KV_STR(KV_TS_INDEXES_BEFORE) R"((%rax,%r11,4)
    jmp     .Lkv_push_counted
.Lkv_general:
    jmp     korvane_eval_general
    .cfi_endproc
    .size korvane_eval_wrapper, .-korvane_eval_wrapper
)");

void install_custom_eval_function() {
  KV_ASSERT(PyGILState_Check() == 1);
  // The slot must exist before the first hooked frame looks it up.
  Py_ssize_t index = native::get_python_code_index();
  Py_ssize_t line_index = index < 0 ? -1 : native::get_python_code_index();
  if (index < 0 || line_index != index + 1) {
    panic(
        "Startup check failed: Korvane found no free code object extra slot in the interpreter, so it cannot "
        "track Python frames.");
  }
  PYCODE_INDEX.store(index, std::memory_order_relaxed);
  PYCODE_FIRST_LINE_INDEX.store(line_index, std::memory_order_relaxed);
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), korvane_eval_wrapper);

  PyCodeObject* code = PyCode_NewEmpty("test", "func", 1);  // never released
  bool ok = false;
  if (code != nullptr) {
    NoTracking guard;
    FunctionId id = set_code_object_function_id(guard, code);
    std::optional<FunctionId> read_back = get_code_object_function_id(code);
    void* checked = native::PyCode_GetExtraChecked(code, index);
    ok = read_back.has_value() && *read_back == id && checked == native::PyCode_GetExtraFast(code, index);
  } else {
    PyErr_Clear();
  }
  if (!ok) panic("Setting/getting code object function IDs failed, please file a bug.");
}

// The child keeps the parent's slot: every code object the parent ran keeps
// its id, which the parent has registered already (ids are the same in every
// process), so the child does not compute and register each function again.
// The slot passed the self-test in the parent.
void install_custom_eval_function_in_forked_child() {
  if (PYCODE_INDEX.load(std::memory_order_relaxed) < 0) {
    install_custom_eval_function();
    return;
  }
  KV_ASSERT(PyGILState_Check() == 1);
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), korvane_eval_wrapper);
}

}  // namespace korvane::python
