/*
 * Unset values and values that are not valid UTF-8 both come back empty.
 */
#include "core/environment.h"

#include <cstdlib>

#include "core/wire.h"

namespace korvane {

std::optional<std::string> environment_variable(const char* name) {
  const char* value = getenv(name);
  if (value == nullptr || wire::utf8_error(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace korvane
