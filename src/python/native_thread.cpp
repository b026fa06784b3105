#include "python/native_thread.h"

namespace korvane::python::native_thread {

namespace {
// Plain initial-exec TLS with constant initialisers: no constructor runs.
thread_local uint64_t THREAD_LOCAL_DLL = FunctionId::UNKNOWN;
thread_local bool THREAD_LOCAL_DLL_ABSENT = false;
}  // namespace

std::optional<FunctionId> get_current_thread_function_id() {
  if (THREAD_LOCAL_DLL_ABSENT) return std::nullopt;
  return FunctionId{THREAD_LOCAL_DLL};
}

void set_current_thread_function_id(std::optional<FunctionId> label) {
  THREAD_LOCAL_DLL_ABSENT = !label.has_value();
  THREAD_LOCAL_DLL = label ? label->value : FunctionId::UNKNOWN;
}

std::optional<Callstack> get_current_thread_callstack() {
  std::optional<FunctionId> label = get_current_thread_function_id();
  if (!label) return std::nullopt;
  return Callstack::from_vec({CallSiteId{*label, LineNumberInfo::line_number(0)}});
}

void reinitialize_THREAD_LOCAL_DLL() { set_current_thread_function_id(FunctionId::unknown()); }

}  // namespace korvane::python::native_thread
