#pragma once
// The function registry (function id -> file and name) filled by the state
// thread, its report-time reader (with display names for notebook cells),
// and the report-time callstack clean-up.
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "python/function_locations.h"
#include "python/callstack.h"

namespace korvane::memory {

struct FunctionNames {
  std::string filename;
  std::string function;
};

using FunctionMap = std::unordered_map<uint64_t, FunctionNames>;

class FunctionLocationsReader;

// Copy-on-write: cheap_clone shares the map in constant time; the next write
// after a clone copies it once.
class HashingFunctionLocations {
 public:
  HashingFunctionLocations() : locations_(std::make_shared<FunctionMap>()) {}

  // Inserts or replaces the id's entry.
  void add_function(python::FunctionId id, std::string filename, std::string function);
  HashingFunctionLocations cheap_clone() const { return HashingFunctionLocations(locations_); }
  // Takes the interpreter lock to compute notebook display names.
  FunctionLocationsReader to_reader() &&;
  size_t size() const { return locations_->size(); }

 private:
  explicit HashingFunctionLocations(std::shared_ptr<FunctionMap> map) : locations_(std::move(map)) {}
  std::shared_ptr<FunctionMap> locations_;
};

class FunctionLocationsReader : public python::ReadFunctionLocations {
 public:
  FunctionLocationsReader(std::shared_ptr<const FunctionMap> registered,
                          std::unordered_map<std::string, std::string> display_names)
      : registered_functions_(std::move(registered)), display_names_(std::move(display_names)) {}

  python::FunctionLocation get_function_and_filename_and_display_filename(python::FunctionId id) const override;
  const std::unordered_map<std::string, std::string>& display_names() const { return display_names_; }

 private:
  std::shared_ptr<const FunctionMap> registered_functions_;
  std::unordered_map<std::string, std::string> display_names_;
};

// Report callstacks start at the first entry-point frame (a function named
// "__magic_korvane_profile"), and bytecode indexes become line numbers.
class CallstackCleanup : public python::CallstackCleaner {
 public:
  void insert_function_linetable(python::FunctionId id, python::Linetable linetable) {
    function_linetables_[id.value] = std::move(linetable);
  }
  void insert_entrypoint_function(python::FunctionId id) { entry_point_functions_.insert(id.value); }
  bool is_entrypoint(python::FunctionId id) const { return entry_point_functions_.count(id.value) != 0; }

  python::Callstack cleanup(const python::Callstack& callstack) const override;

 private:
  std::unordered_map<uint64_t, python::Linetable> function_linetables_;
  std::unordered_set<uint64_t> entry_point_functions_;
};

inline constexpr const char* ENTRY_POINT_FUNCTION_NAME = "__magic_korvane_profile";

// Display names of notebook cells by filename (empty outside an interactive
// shell, or when no Python thread can run the code for the calling thread:
// see python::run_with_interpreter).
std::unordered_map<std::string, std::string> compute_display_names(const FunctionMap& functions);

}  // namespace korvane::memory
