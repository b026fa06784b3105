#pragma once
// Writes to the process environment. While an EnvironmentMirror is active on
// the calling thread (and it holds the interpreter lock), each change is also
// made in Python's os.environ, which is a copy taken at interpreter start:
// Python code and subprocesses started with os.environ then see the same.
#include <string>

namespace korvane::config {

void set_environment_variable(const char* name, const std::string& value);
void remove_environment_variable(const char* name);

class [[nodiscard]] EnvironmentMirror {
 public:
  explicit EnvironmentMirror(bool active);
  ~EnvironmentMirror();
  EnvironmentMirror(const EnvironmentMirror&) = delete;
  EnvironmentMirror& operator=(const EnvironmentMirror&) = delete;

 private:
  bool previous_;
};

}  // namespace korvane::config
