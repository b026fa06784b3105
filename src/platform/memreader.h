#pragma once
// Reads the own process's memory without faulting: an unmapped or protected
// address gives an error instead of a signal. Used to read another thread's
// live bytecode index through a pointer into a frame that may be gone.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"

namespace korvane::platform {

class MemoryReader {
 public:
  // A reader for the own process.
  static Result<MemoryReader> create();

  MemoryReader(MemoryReader&& other) noexcept;
  MemoryReader(const MemoryReader&) = delete;
  MemoryReader& operator=(const MemoryReader&) = delete;
  MemoryReader& operator=(MemoryReader&&) = delete;
  ~MemoryReader();

  // Copies `length` bytes at `address` into `out`. Logs every read at debug
  // level and every failure at warn level (target "procpeek").
  Status copy_address(uint64_t address, void* out, size_t length);
  Result<int32_t> read_i32(uint64_t address);

  // Tests: read through the pipe fallback as if process_vm_readv were refused.
  static void force_pipe_fallback(bool on);

 private:
  explicit MemoryReader(pid_t pid) : pid_(pid) {}
  Status copy_with_vm_readv(uint64_t address, void* out, size_t length, int& error_number);
  Status copy_through_pipe(uint64_t address, void* out, size_t length);

  pid_t pid_;
  int pipe_fds_[2] = {-1, -1};  // opened on first use when vm reads are forbidden
};

}  // namespace korvane::platform
