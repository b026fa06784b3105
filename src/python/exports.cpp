// The functions the library exports for C callers (the Python package and
// tests, through ctypes).
#include <cstdint>
#include <cstring>
#include <string>

#include "core/panic.h"
#include "core/thread_state.h"
#include "platform/memreader.h"
#include "python/frames.h"
#include "python/function_id.h"
#include "python/native.h"
#include "python/native_thread.h"
#include "python/startup.h"
#include "python/thread_stack.h"

#include "core/export.h"

namespace korvane::python {
namespace {
std::optional<uint32_t> line_of_frame_at(PyFrameObject* frame, int32_t index) {
  return linetable_from(frame->f_code).get_line_number(index);
}

void check_frame_correct() {
  NoTracking guard;
  PyFrameObject* frame = native::get_current_python_frame();
  KV_ASSERT_MSG(frame != nullptr, "korvane_assert_frame_correct: no current Python frame");
  // A thread whose frames were never tracked (the hook not installed when
  // they began, or removed since) disagrees with the interpreter, which has a
  // frame: the check fails rather than reading a stack that is not there.
  ThreadStack* stack = current_thread_stack();
  KV_ASSERT_MSG(stack != nullptr && stack->depth() > 0, "korvane_assert_frame_correct: no tracked frame");
  std::optional<FunctionId> tracked = stack->current_function_id();
  std::optional<FunctionId> actual = get_code_object_function_id(frame->f_code);
  KV_ASSERT(tracked == actual);
  Result<platform::MemoryReader> reader = platform::MemoryReader::create();
  KV_ASSERT(reader.ok());
  int32_t index = stack->get_current_bytecode_index(reader.value());
  std::optional<uint32_t> line = line_of_frame_at(frame, index);
  KV_ASSERT(line.has_value());
  KV_ASSERT(int32_t(*line) == int32_t(PyFrame_GetLineNumber(PyEval_GetFrame())));
}

// Runs an exported function's body; a panic leaving it ends the process.
template <class F>
auto exported(const char* name, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    abort_on_escaped_panic(name);
  }
}
}  // namespace
}  // namespace korvane::python

using namespace korvane;

KV_EXPORT uint64_t korvane_get_callstack_fingerprint() {
  return python::exported("korvane_get_callstack_fingerprint", [] {
    NoTracking guard;
    python::CallstackFingerprint fingerprint = python::get_current_thread_callstack_fingerprint(guard);
    return fingerprint.hash1 ^ fingerprint.hash2;
  });
}

KV_EXPORT int32_t korvane_get_current_line_number() {
  return python::exported("korvane_get_current_line_number", []() -> int32_t {
    NoTracking guard;
    PyFrameObject* frame = python::native::get_current_python_frame();
    if (frame == nullptr) return -1;
    std::optional<uint32_t> line = python::line_of_frame_at(frame, frame->f_lasti);
    return line ? int32_t(*line) : -1;
  });
}

KV_EXPORT void korvane_assert_frame_correct() {
  python::exported("korvane_assert_frame_correct", [] { python::check_frame_correct(); });
}

#ifdef KORVANE_DEBUG
// Test hooks of the debug build.

// Installs the frame hook without the rest of the start-up (interpreter lock
// held, as through ctypes.PyDLL). Returns 0, or -1 after a panic.
KV_EXPORT int korvane_debug_install_frame_hook() {
  bool ok = panic_barrier([] {
    python::startup_environment_check();
    python::install_custom_eval_function();
  });
  return ok ? 0 : -1;
}

// The id cached for a code object, or all ones when it has none yet.
KV_EXPORT uint64_t korvane_debug_code_function_id(PyObject* code) {
  if (code == nullptr || !PyCode_Check(code)) return python::FunctionId::UNKNOWN;
  std::optional<python::FunctionId> id = python::get_code_object_function_id(reinterpret_cast<PyCodeObject*>(code));
  return id ? id->value : python::FunctionId::UNKNOWN;
}

// Every tracked thread's callstack as text, one thread a line:
// "<thread id> <kernel tid> <function id>:<bytecode index> ..." (outermost
// first). Needs no interpreter lock. Returns the length the full text needs;
// writes at most `capacity` bytes (NUL-terminated when it fits).
KV_EXPORT size_t korvane_debug_all_thread_callstacks(char* out, size_t capacity) {
  NoTracking guard;
  std::string text;
  for (const python::ThreadCallstack& entry : python::get_all_thread_callstacks()) {
    text += std::to_string(entry.thread) + " " + std::to_string(entry.kernel_tid);
    for (const python::CallSiteId& call : entry.callstack.calls) {
      text += " " + std::to_string(call.function.value) + ":" + std::to_string(call.line_number.as_bytecode_index());
    }
    text += "\n";
  }
  if (capacity > 0) {
    size_t n = std::min(text.size(), capacity - 1);
    memcpy(out, text.data(), n);
    out[n] = 0;
  }
  return text.size() + 1;
}

// The entries of the native-thread label table: one per live thread that
// was started through the interposed pthread_create.
KV_EXPORT size_t korvane_debug_native_thread_labels() {
  NoTracking guard;
  return python::native_thread::thread_label_count();
}
#endif
