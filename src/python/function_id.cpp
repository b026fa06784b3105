/*
 * Turns a code object into a function id by hashing its file name, name and first line with fixed
 * seeds, passes the id and its names and line table to the state thread's sink, and caches the
 * result in two extra slots of the code object. Later frames of the same code find the id through
 * get_code_object_function_id without hashing again. While the slot indexes are still -1, reads
 * find no id.
 */
#include "python/function_id.h"

#include "core/hash.h"
#include "core/panic.h"
#include "core/utf8.h"
#include "python/state_thread_sink.h"
#include "python/native.h"

namespace korvane::python {

std::atomic<int64_t> PYCODE_INDEX{-1};
std::atomic<int64_t> PYCODE_FIRST_LINE_INDEX{-1};

namespace {
// Compiled in, so one function has one id in every process.
constexpr HashSeeds FUNCTION_ID_SEEDS{0x6b6f7276616e6501ULL, 0x9e3779b97f4a7c15ULL, 0xc2b2ae3d27d4eb4fULL,
                                      0x165667b19e3779f9ULL};

}  // namespace

FunctionId function_id_hash(std::string_view filename, std::string_view function, int32_t first_line) {
  SeededHasher h(FUNCTION_ID_SEEDS);
  h.write_str(filename);
  h.write_str(function);
  h.write_i32(first_line);
  return FunctionId{h.finish()};
}

// A slot that was never written reads as 0 and means no id; any other value v is id v - 1, so slot
// 5 gives id 4.
std::optional<FunctionId> decode_function_id_slot(uintptr_t slot) {
  if (slot == 0) return std::nullopt;
  return FunctionId{uint64_t(slot) - 1};
}

// Adding 1 to the all-ones id would wrap to 0, the "no id" value, so that id is stored unchanged.
uintptr_t encode_function_id_slot(FunctionId id) {
  return id.value == FunctionId::UNKNOWN ? uintptr_t(FunctionId::UNKNOWN) : uintptr_t(id.value + 1);
}

std::optional<FunctionId> get_code_object_function_id(PyCodeObject* code) {
  // An index of -1 or a code object without extras makes the fast read return null, which decodes
  // to no id.
  void* extra = native::PyCode_GetExtraFast(code, Py_ssize_t(PYCODE_INDEX.load(std::memory_order_relaxed)));
  return decode_function_id_slot(reinterpret_cast<uintptr_t>(extra));
}

std::string utf8_text(PyObject* text) {
  if (text == nullptr || !PyUnicode_Check(text)) return {};
  Py_ssize_t size = 0;
  // This conversion raises for text it cannot encode, such as a lone surrogate; the error is
  // cleared and every code point is then appended one at a time.
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) return std::string(utf8, size_t(size));
  PyErr_Clear();
  if (PyUnicode_READY(text) != 0) {
    PyErr_Clear();
    return {};
  }
  std::string out;
  int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  for (Py_ssize_t i = 0; i < length; ++i) append_utf8(out, PyUnicode_READ(kind, data, i));
  return out;
}

// The table bytes are copied, so the result does not depend on the code object staying alive.
Linetable linetable_from(PyCodeObject* code) {
  Linetable table;
  table.function_line_number = code->co_firstlineno;
  PyObject* bytes = code->co_linetable;
  if (bytes != nullptr && PyBytes_Check(bytes)) {
    const auto* begin = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes));
    table.table.assign(begin, begin + PyBytes_GET_SIZE(bytes));
  }
  return table;
}

FunctionId calculate_and_register_function_id(const NoTracking& guard, std::string filename, std::string function,
                                              int32_t first_line, Linetable linetable) {
  FunctionId id = function_id_hash(filename, function, first_line);
  // Until start-up installs the sink this is empty, and the id is returned without being
  // registered.
  if (auto sink = state_thread_sink().register_function) {
    sink(guard, id, std::move(filename), std::move(function), std::move(linetable));
  }
  return id;
}

FunctionId set_code_object_function_id(const NoTracking& guard, PyCodeObject* code) {
  std::string filename = utf8_text(code->co_filename);
  std::string function = utf8_text(code->co_name);
  FunctionId id = calculate_and_register_function_id(guard, std::move(filename), std::move(function),
                                                     code->co_firstlineno, linetable_from(code));
  // The first line is written before the id, so a reader that finds the id also finds the line; a
  // negative line is stored as 0.
  int first_line = code->co_firstlineno < 0 ? 0 : code->co_firstlineno;
  int rc = _PyCode_SetExtra(reinterpret_cast<PyObject*>(code),
                            Py_ssize_t(PYCODE_FIRST_LINE_INDEX.load(std::memory_order_relaxed)),
                            reinterpret_cast<void*>(intptr_t(first_line)));
  KV_ASSERT(rc == 0);
  void* slot = reinterpret_cast<void*>(encode_function_id_slot(id));
  rc = _PyCode_SetExtra(reinterpret_cast<PyObject*>(code), Py_ssize_t(PYCODE_INDEX.load(std::memory_order_relaxed)),
                        slot);
  KV_ASSERT(rc == 0);
  return id;
}

}  // namespace korvane::python
