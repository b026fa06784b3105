#pragma once
// How the report writer puts files into a job's report archive: `add_file`
// for each file (a relative path and its bytes), then `finish`.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace korvane::archive {

class Archiver {
 public:
  virtual ~Archiver() = default;
  virtual Status add_file(const std::string& path, std::string_view bytes) = 0;
  virtual Status finish() = 0;
};

// Collects files in memory, in order (tests, and code that wants the files
// without an archive).
class InMemoryArchiver final : public Archiver {
 public:
  Status add_file(const std::string& path, std::string_view bytes) override {
    files.emplace_back(path, std::string(bytes));
    return ok_status();
  }
  Status finish() override {
    finished = true;
    return ok_status();
  }
  std::vector<std::pair<std::string, std::string>> files;
  bool finished = false;
};

}  // namespace korvane::archive
