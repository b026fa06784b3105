/*
 * Reads source lines from Python location values: a checked accessor, and a walk over a copied
 * line table that maps a code-unit index to its line.
 */
#include "python/callstack.h"

#include "core/panic.h"

namespace korvane::python {

uint32_t LineNumberInfo::get_line_number() const {
  if (kind != Kind::LineNumber) panic("This should never happen.");
  return bits;
}

std::optional<uint32_t> Linetable::get_line_number(int32_t index) const {
  int32_t address;
  if (__builtin_mul_overflow(index, 2, &address)) return std::nullopt;
  int32_t line = function_line_number;
  int32_t end = 0;
  for (size_t i = 0; i + 1 < table.size(); i += 2) {
    int32_t size = table[i];
    int32_t delta = int8_t(table[i + 1]);
    if (__builtin_add_overflow(end, size, &end)) return std::nullopt;
    // A delta of -128 marks a range with no line, so an index inside it has none.
    if (delta == -128) {
      if (end > address) return std::nullopt;
      continue;
    }
    if (__builtin_add_overflow(line, delta, &line)) return std::nullopt;
    if (end > address) return uint32_t(line);
  }
  return uint32_t(line);
}

}  // namespace korvane::python
