// The frame hook's hand-written common case against the general path that it
// shortcuts: the same Python run under each leaves the same thread stacks.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/memreader.h"
#include "python/eval_hook.h"
#include "python/startup.h"
#include "python/thread_stack.h"

// The general path of the eval hook, installed by run_under in place of the common-case wrapper
// for the comparison.
extern "C" PyObject* korvane_eval_general(PyThreadState* tstate, PyFrameObject* frame, int throwflag);

namespace korvane::python {
namespace {

// What the thread stack reports at one snap() call. The defaulted == compares all three fields.
struct Snapshot {
  uint16_t depth = 0;
  std::optional<Callstack> callstack;
  std::optional<FunctionId> function;
  bool operator==(const Snapshot&) const = default;
};

// Filled by take_snapshot during one run, then cleared and moved out by run_under.
std::vector<Snapshot> SNAPSHOTS;

PyObject* take_snapshot(PyObject*, PyObject*) {
  // Created on the first snapshot and kept for all later ones.
  static platform::MemoryReader reader = platform::MemoryReader::create().value();
  ThreadStack* stack = current_thread_stack();
  PyFrameObject* frame = PyEval_GetFrame();
  SNAPSHOTS.push_back({stack->depth(), stack->get_callstack(reader, &frame->f_lasti), stack->current_function_id()});
  Py_RETURN_NONE;
}

PyMethodDef SNAPSHOT_METHOD = {"snap", take_snapshot, METH_NOARGS, nullptr};

// Nested calls, a generator, an exception, comprehensions, and a recursion
// that goes past the stack's last slot.
constexpr const char* SCRIPT = R"(
import sys
sys.setrecursionlimit(5000)

def leaf():
    snap()

def nested(n):
    snap()
    leaf()
    snap()
    if n:
        nested(n - 1)
    snap()

def numbers():
    snap()
    yield 1
    snap()
    yield 2

def raises():
    snap()
    raise ValueError

def deep(n):
    if n % 50 == 0 or 80 <= n <= 130:
        snap()
    if n:
        deep(n - 1)
    if n % 50 == 0 or 80 <= n <= 130:
        snap()

def run():
    nested(3)
    for _ in numbers():
        snap()
    try:
        raises()
    except ValueError:
        snap()
    [snap() for _ in range(2)]
    deep(2100)
    leaf()
    snap()
)";

// Installs the hook on the main interpreter for one call of run. The default evaluator is put back
// before the result is checked, so a failed call still leaves the default in place.
std::vector<Snapshot> run_under(_PyFrameEvalFunction hook, PyObject* run) {
  SNAPSHOTS.clear();
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), hook);
  PyObject* result = PyObject_CallNoArgs(run);
  _PyInterpreterState_SetEvalFrameFunc(PyInterpreterState_Main(), _PyEval_EvalFrameDefault);
  EXPECT_NE(result, nullptr);
  Py_XDECREF(result);
  return std::move(SNAPSHOTS);
}

TEST(FrameHook, CommonCaseLeavesTheStackTheGeneralPathLeaves) {
  if (!Py_IsInitialized()) Py_Initialize();
  install_custom_eval_function();
  PyObject* globals = PyDict_New();
  PyObject* snap = PyCFunction_New(&SNAPSHOT_METHOD, nullptr);
  ASSERT_EQ(PyDict_SetItemString(globals, "snap", snap), 0);
  // Without __builtins__ the script could not reach import, range or ValueError.
  ASSERT_EQ(PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()), 0);
  PyObject* defined = PyRun_String(SCRIPT, Py_file_input, globals, globals);
  ASSERT_NE(defined, nullptr);
  PyObject* run = PyDict_GetItemString(globals, "run");  // borrowed
  ASSERT_NE(run, nullptr);

  // Both compared runs then start from the same state.
  run_under(korvane_eval_wrapper, run);  // gives every code object its id
  std::vector<Snapshot> common = run_under(korvane_eval_wrapper, run);
  std::vector<Snapshot> general = run_under(korvane_eval_general, run);
  // nested(3) takes 4 snapshots per level, 16 in all. The generator and its loop take 4, the
  // exception 2 and the comprehension 2. deep(2100) snaps at 43 multiples of 50 and at 51 values
  // from 80 to 130, 100 being counted once, which gives 93 levels × 2 = 186. leaf and run's last
  // line add 2, for 212.
  ASSERT_EQ(common.size(), 212u);
  EXPECT_EQ(common, general);
  // The last snapshot is taken in run itself, at depth 1; once run returns, the depth is 0.
  EXPECT_EQ(common.back().depth, 1);
  EXPECT_EQ(current_thread_stack()->depth(), 0);
  Py_DECREF(defined);
  Py_DECREF(snap);
  Py_DECREF(globals);
}

}  // namespace
}  // namespace korvane::python
