#pragma once
// The value types in which the whole system speaks of Python code locations.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/hash.h"

namespace korvane::python {

// Identity of a Python function (or the label of a native thread): a
// fixed-seed hash of (file name, function name, first line).
struct FunctionId {
  uint64_t value = 0;
  static constexpr uint64_t UNKNOWN = ~uint64_t(0);
  static constexpr FunctionId unknown() { return FunctionId{UNKNOWN}; }
  bool operator==(const FunctionId&) const = default;
};

// Either a source line (after report-time clean-up) or the frame's f_lasti.
struct LineNumberInfo {
  enum class Kind : uint32_t { LineNumber = 0, BytecodeIndex = 1 };
  Kind kind = Kind::LineNumber;
  uint32_t bits = 0;  // the 32-bit value; signed for BytecodeIndex

  static constexpr LineNumberInfo line_number(uint32_t line) { return {Kind::LineNumber, line}; }
  static constexpr LineNumberInfo bytecode_index(int32_t index) { return {Kind::BytecodeIndex, uint32_t(index)}; }
  bool is_line_number() const { return kind == Kind::LineNumber; }
  int32_t as_bytecode_index() const { return int32_t(bits); }
  // Panics with "This should never happen." on a BytecodeIndex.
  uint32_t get_line_number() const;
  bool operator==(const LineNumberInfo&) const = default;

  void hash(SeededHasher& h) const {
    h.write_u64(uint64_t(kind));
    h.write_u32(bits);
  }
};

struct CallSiteId {
  FunctionId function;
  LineNumberInfo line_number;
  bool operator==(const CallSiteId&) const = default;
  void hash(SeededHasher& h) const {
    h.write_u64(function.value);
    line_number.hash(h);
  }
};

// Frames outermost first. Equality and hashing use `calls` only.
struct Callstack {
  std::vector<CallSiteId> calls;
  std::optional<std::pair<uint32_t, uint32_t>> cached_callstack_id;

  static Callstack from_vec(std::vector<CallSiteId> calls) { return Callstack{std::move(calls), std::nullopt}; }
  bool operator==(const Callstack& o) const { return calls == o.calls; }
  void hash(SeededHasher& h) const {
    h.write_u64(calls.size());
    for (const auto& c : calls) c.hash(h);
  }
};

// Two fixed-seed hashes of a raw callstack: equal in every process.
struct CallstackFingerprint {
  uint64_t hash1 = 0;
  uint64_t hash2 = 0;
  bool operator==(const CallstackFingerprint&) const = default;
};

// A copy of a code object's co_linetable and its first line.
struct Linetable {
  std::vector<uint8_t> table;
  int32_t function_line_number = 0;
  // CPython 3.10 address-to-line lookup; `index` counts 2-byte code units.
  std::optional<uint32_t> get_line_number(int32_t index) const;
  bool operator==(const Linetable&) const = default;
};

using ThreadId = uint64_t;  // the pthread_self() value

}  // namespace korvane::python
