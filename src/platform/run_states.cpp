#include "platform/run_states.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/util.h"

namespace korvane::platform {

std::optional<char> parse_stat_state(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // ") S ..." : a space, then the letter.
  if (close + 2 >= stat.size() || stat[close + 1] != ' ') return std::nullopt;
  char state = stat[close + 2];
  if (state == ' ' || state == '\n') return std::nullopt;
  return state;
}

namespace {

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

std::optional<pid_t> parse_tid(const char* name) {
  std::string_view text(name);
  pid_t tid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), tid);
  if (ec != std::errc() || end != text.data() + text.size() || tid <= 0) return std::nullopt;
  return tid;
}

// Reads one thread's state relative to the open task directory; nothing when
// the thread has ended meanwhile.
std::optional<char> read_task_state(int task_dir, pid_t tid) {
  char path[32];
  auto [end, ec] = std::to_chars(path, path + sizeof(path) - 6, tid);
  if (ec != std::errc()) return std::nullopt;
  memcpy(end, "/stat", 6);
  int fd = openat(task_dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[512];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof(buf));
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return std::nullopt;
  // The state follows the name (at most 64 bytes here), well inside the buffer.
  return parse_stat_state(std::string_view(buf, size_t(n)));
}

}  // namespace

Result<std::vector<TaskRunState>> own_task_run_states() {
  int task_dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (task_dir < 0) return Error(std::string("Failed to open /proc/self/task: ") + strerror(errno));
  auto closer = util::drop_guard([&] { close(task_dir); });

  std::vector<TaskRunState> out;
  alignas(LinuxDirent64) char buf[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, task_dir, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("Failed to list /proc/self/task: ") + strerror(errno));
    }
    if (n == 0) break;
    for (long off = 0; off < n;) {
      auto* entry = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += entry->d_reclen;
      auto tid = parse_tid(entry->d_name);
      if (!tid) continue;  // "." and ".."
      if (auto state = read_task_state(task_dir, *tid)) out.push_back({*tid, *state});
    }
  }
  return out;
}

}  // namespace korvane::platform
