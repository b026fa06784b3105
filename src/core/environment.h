#pragma once
#include <optional>
#include <string>

namespace korvane {

// An environment variable, counted as set only when its value is UTF-8.
std::optional<std::string> environment_variable(const char* name);

}  // namespace korvane
