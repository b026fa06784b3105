#pragma once
// Byte outputs and file-descriptor helpers for the report archive. Errors of
// the operating system read "<description> (os error <errno>)".
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/fd.h"

namespace korvane::archive {

using platform::os_error;
// The error of a read that ended before the bytes it needed.
Error unexpected_eof();

// Where a finished archive goes: written only by `ArchiverV1::finish`.
class Output {
 public:
  virtual ~Output() = default;
  virtual Status write_all(std::string_view bytes) = 0;
  virtual Status flush() = 0;
};

// Buffered writer over a file descriptor it does not own.
class FdOutput final : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) { buffer_.reserve(BUFFER_SIZE); }
  Status write_all(std::string_view bytes) override;
  Status flush() override;

 private:
  static constexpr size_t BUFFER_SIZE = 64 * 1024;
  int fd_;
  std::string buffer_;
};

// Collects the output in memory.
class StringOutput final : public Output {
 public:
  Status write_all(std::string_view bytes) override {
    data.append(bytes);
    return ok_status();
  }
  Status flush() override { return ok_status(); }
  std::string data;
};

// Reads until `len` bytes or the end of the file; returns how many were read.
Result<size_t> read_fd_up_to(int fd, char* out, size_t len);

}  // namespace korvane::archive
