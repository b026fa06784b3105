#include "platform/run_states.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/fd.h"

namespace korvane::platform {

std::optional<char> parse_stat_state(std::string_view stat) {
  const void* found = memrchr(stat.data(), ')', stat.size());
  if (found == nullptr) return std::nullopt;
  size_t close = size_t(static_cast<const char*>(found) - stat.data());
  // ") S ..." : a space, then the letter.
  if (close + 2 >= stat.size() || stat[close + 1] != ' ') return std::nullopt;
  char state = stat[close + 2];
  if (state == ' ' || state == '\n') return std::nullopt;
  return state;
}

namespace {

int open_stat_file(int task_dir, pid_t tid) {
  char path[32];
  auto [end, ec] = std::to_chars(path, path + sizeof(path) - 6, tid);
  if (ec != std::errc()) return -1;
  memcpy(end, "/stat", 6);
  // Kept open across samples (up to MAX_OPEN_STAT_FILES).
  return own_long_lived_fd(openat(task_dir, path, O_RDONLY | O_CLOEXEC));
}

// The state from an open stat file (read from its start each time); nothing
// when the thread has ended. Only the head of the line is read: the id (at
// most 7 digits), the name in parentheses (at most 15 bytes) and the state
// come well within it, and nothing after the state holds a ")".
std::optional<char> state_from(int fd) {
  char buf[96];
  ssize_t n;
  do {
    n = pread(fd, buf, sizeof(buf), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  return parse_stat_state(std::string_view(buf, size_t(n)));
}

}  // namespace

TaskStateReader::~TaskStateReader() {
  for (const auto& [tid, fd] : stat_files_) close(fd);
  if (task_dir_ >= 0) close(task_dir_);
}

std::optional<char> TaskStateReader::read_state(pid_t tid) {
  auto cached = stat_files_.find(tid);
  if (cached != stat_files_.end()) {
    if (auto state = state_from(cached->second)) return state;
    // Ended, or its id now belongs to a new thread: look it up afresh.
    close(cached->second);
    stat_files_.erase(cached);
  }
  int fd = open_stat_file(task_dir_, tid);
  if (fd < 0) return std::nullopt;
  auto state = state_from(fd);
  if (state && stat_files_.size() < MAX_OPEN_STAT_FILES) {
    stat_files_.emplace(tid, fd);
  } else {
    close(fd);
  }
  return state;
}

Status TaskStateReader::open_task_dir() {
  if (task_dir_ >= 0) return ok_status();
  task_dir_ = own_long_lived_fd(open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (task_dir_ < 0) return Error(std::string("Failed to open /proc/self/task: ") + strerror(errno));
  return ok_status();
}

void TaskStateReader::open_ahead(pid_t tid) {
  if (open_task_dir().ok()) (void)read_state(tid);
}

Result<std::vector<TaskRunState>> TaskStateReader::read(bool (*skip)(pid_t)) {
  if (task_dir_ < 0) {
    if (Status opened = open_task_dir(); !opened.ok()) return opened.take_error();
  } else if (lseek(task_dir_, 0, SEEK_SET) < 0) {
    return Error(std::string("Failed to rewind /proc/self/task: ") + strerror(errno));
  }

  std::vector<TaskRunState> out;
  std::vector<pid_t> listed;
  if (SysStatus listing = read_numbered_entries(task_dir_, listed); !listing.ok()) {
    return Error(std::string("Failed to list /proc/self/task: ") + strerror(listing.error().value));
  }
  if (skip) std::erase_if(listed, skip);
  out.reserve(listed.size());
  for (pid_t tid : listed) {
    if (auto state = read_state(tid)) out.push_back({tid, *state});
  }
  // Forget the files of threads that are gone.
  for (auto it = stat_files_.begin(); it != stat_files_.end();) {
    bool still_listed = false;
    for (pid_t tid : listed) still_listed |= tid == it->first;
    if (still_listed) {
      ++it;
    } else {
      close(it->second);
      it = stat_files_.erase(it);
    }
  }
  return out;
}

Result<std::vector<TaskRunState>> own_task_run_states() {
  TaskStateReader reader;
  return reader.read();
}

}  // namespace korvane::platform
