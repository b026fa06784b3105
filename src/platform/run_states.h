#pragma once
// Kernel run states of the own process's threads, from /proc.
#include <sys/types.h>

#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace korvane::platform {

struct TaskRunState {
  pid_t tid;
  char state;  // the kernel's state letter: R, S, D, T, Z, ...
};

// The state letter of a /proc/<pid>/task/<tid>/stat text. The thread name in
// parentheses may hold spaces and ")" itself, so the letter is taken after
// the last ")". Nothing when the text is malformed.
std::optional<char> parse_stat_state(std::string_view stat);

// Reads every thread's state, again and again. It keeps the task directory
// and the stat files of up to MAX_OPEN_STAT_FILES threads open between reads,
// so a read costs one system call per thread rather than three path lookups.
// A thread that ends while it is read is left out quietly.
class TaskStateReader {
 public:
  static constexpr size_t MAX_OPEN_STAT_FILES = 64;

  TaskStateReader() = default;
  TaskStateReader(const TaskStateReader&) = delete;
  TaskStateReader& operator=(const TaskStateReader&) = delete;
  ~TaskStateReader();

  // An error only when the task list itself cannot be read. Threads for
  // which `skip` holds are left out without reading their state (each read
  // is a system call, and the library's own threads are never reported).
  Result<std::vector<TaskRunState>> read(bool (*skip)(pid_t) = nullptr);

  // Opens the task directory and the stat file of thread `tid` now, so that
  // later reads of that thread open nothing; failures are left for read().
  void open_ahead(pid_t tid);

 private:
  Status open_task_dir();
  std::optional<char> read_state(pid_t tid);

  int task_dir_ = -1;
  std::unordered_map<pid_t, int> stat_files_;
};

// One read with a fresh reader.
Result<std::vector<TaskRunState>> own_task_run_states();

}  // namespace korvane::platform
