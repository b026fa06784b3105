#pragma once
#include <cstddef>
namespace korvane::platform {
// Operating-system random bytes (never fails: falls back to /dev/urandom).
void fill_random(void* out, size_t len);
}  // namespace korvane::platform
