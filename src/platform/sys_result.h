#pragma once
// The result of a system call wrapper: its value, or the errno it failed with.
#include "core/error.h"

namespace korvane::platform {

struct Errno {
  int value = 0;
};

template <class T>
using SysResult = Result<T, Errno>;
using SysStatus = SysResult<Unit>;

inline SysStatus sys_ok() { return Unit{}; }

// Whether `result` failed with `error_number`.
template <class T>
bool failed_with(const SysResult<T>& result, int error_number) {
  return !result.ok() && result.error().value == error_number;
}

}  // namespace korvane::platform
