#pragma once
// Function identities: a fixed-seed hash of (file name, function name, first
// line), cached per code object in an extra slot as id + 1 (0: not yet set).
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/thread_state.h"
#include "python/callstack.h"
#include "python/pyweak.h"

namespace korvane::python {

// Index of the code-object extra slot that holds function ids; -1 until the
// frame hook is installed.
extern std::atomic<int64_t> PYCODE_INDEX;
// The slot right after it holds the code object's first line, clamped at 0
// (the index a new frame's stack slot starts with), set before the id, so the
// frame hook's common case reads both from the code object's extras.
// PYCODE_INDEX + 1, or -1 likewise. The hook's assembly names it by its label.
extern std::atomic<int64_t> PYCODE_FIRST_LINE_INDEX asm("kv_pycode_first_line_index");

// The id hash alone (no registration); equal in every process.
FunctionId function_id_hash(std::string_view filename, std::string_view function, int32_t first_line);

// The slot encoding: 0 is "no id", v is id v - 1; ids are stored saturating.
std::optional<FunctionId> decode_function_id_slot(uintptr_t slot);
uintptr_t encode_function_id_slot(FunctionId id);

std::optional<FunctionId> get_code_object_function_id(PyCodeObject* code);
// Computes, registers and caches the code object's id. Interpreter lock held.
FunctionId set_code_object_function_id(const NoTracking& guard, PyCodeObject* code);
FunctionId calculate_and_register_function_id(const NoTracking& guard, std::string filename, std::string function,
                                              int32_t first_line, Linetable linetable);

// A copy of the code object's line table. Interpreter lock held.
Linetable linetable_from(PyCodeObject* code);

// UTF-8 text of a str object; unencodable sequences become U+FFFD.
std::string utf8_text(PyObject* text);

}  // namespace korvane::python
