#pragma once
// Kernel run states of the own process's threads, from /proc.
#include <sys/types.h>

#include <optional>
#include <string_view>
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

// Every thread of the own process with its state. A thread that ends while
// it is read is left out quietly; an error only when the task list itself
// cannot be read.
Result<std::vector<TaskRunState>> own_task_run_states();

}  // namespace korvane::platform
