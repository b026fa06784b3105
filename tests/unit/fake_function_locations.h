#pragma once
// A function-locations reader over a plain map, for tests that render
// callstacks; unregistered ids read as "UNKNOWN", as the real reader does.
#include <cstdint>
#include <map>
#include <string>

#include "python/function_locations.h"

namespace korvane::testing {

struct FakeReader : python::ReadFunctionLocations {
  struct Entry {
    std::string function, filename, display;
  };
  std::map<uint64_t, Entry> entries;
  Entry unknown{"UNKNOWN", "UNKNOWN", "UNKNOWN"};
  python::FunctionLocation get_function_and_filename_and_display_filename(python::FunctionId id) const override {
    auto it = entries.find(id.value);
    const Entry& e = it == entries.end() ? unknown : it->second;
    return {e.function, e.filename, e.display};
  }
};

}  // namespace korvane::testing
