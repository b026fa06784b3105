#pragma once
// The two read-side interfaces through which reports turn callstacks into
// text: function names and files by id, and the report-time clean-up of a
// callstack (bytecode indexes to lines, frames before the entry point dropped).
// The concrete types (the registry, its reader and CallstackCleanup) live
// beside the tracker.
#include <string>

#include "python/callstack.h"

namespace korvane::python {

struct FunctionLocation {
  const std::string& function;
  const std::string& filename;
  const std::string& display_filename;
};

class ReadFunctionLocations {
 public:
  virtual ~ReadFunctionLocations() = default;
  // "UNKNOWN" three times for an id that was never registered.
  virtual FunctionLocation get_function_and_filename_and_display_filename(FunctionId id) const = 0;
};

class CallstackCleaner {
 public:
  virtual ~CallstackCleaner() = default;
  virtual Callstack cleanup(const Callstack& callstack) const = 0;
};

}  // namespace korvane::python
