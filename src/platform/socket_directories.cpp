#include "platform/socket_directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/fd.h"

namespace korvane::platform {

namespace {

// ".tmp" and the six letters or digits mkdtemp puts in place of "XXXXXX".
bool is_temporary_directory_name(std::string_view name) {
  constexpr std::string_view PREFIX = ".tmp";
  if (name.size() != PREFIX.size() + 6 || name.substr(0, PREFIX.size()) != PREFIX) return false;
  for (char c : name.substr(PREFIX.size())) {
    bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit) return false;
  }
  return true;
}

bool owned_by_this_user(const struct stat& st) { return st.st_uid == geteuid(); }

// The directory, not followed through a link, when this user owns it.
Fd open_own_directory(int base, const char* name) {
  Fd directory(openat_own(base, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  struct stat st;
  if (!directory || fstat(directory.get(), &st) != 0 || !owned_by_this_user(st)) return Fd();
  return directory;
}

bool holds_only(int directory, const std::string& only_name) {
  int listing_fd = dup_at_or_above(directory, LOWEST_OWN_FD);
  if (listing_fd < 0) return false;
  DIR* listing = fdopendir(listing_fd);
  if (listing == nullptr) {
    close(listing_fd);
    return false;
  }
  size_t entries = 0;
  bool only = true;
  while (dirent* entry = readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    ++entries;
    only = only && name == only_name;
  }
  closedir(listing);
  return only && entries == 1;
}

bool is_own_socket(int directory, const std::string& name) {
  struct stat st;
  return fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode) &&
         owned_by_this_user(st);
}

// Only a refused connection proves that nobody listens; anything else (a
// connection, a full backlog, no /proc) leaves the socket alone. Asked only
// of a socket the table shows bound nowhere, so a live run never sees it.
bool nobody_listens(int directory, const std::string& name) {
  std::string path = "/proc/self/fd/" + std::to_string(directory) + "/" + name;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  memcpy(address.sun_path, path.data(), path.size());
  Fd probe(own_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
  if (!probe) return false;
  int rc = connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
  return rc != 0 && errno == ECONNREFUSED;
}

// Whether a socket of this network namespace is bound to a path ending in
// `tail`: one that is bound but does not listen yet refuses connections too.
// A table that cannot be read counts as holding it.
bool bound_somewhere(std::string_view tail) {
  Fd table(open_own("/proc/net/unix", O_RDONLY));
  if (!table) return true;
  std::string text;
  char chunk[16384];
  for (;;) {
    ssize_t got = read(table.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return true;
    if (got == 0) break;
    text.append(chunk, size_t(got));
  }
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.size() >= tail.size() && line.substr(line.size() - tail.size()) == tail) return true;
    start = end + 1;
  }
  return false;
}

bool remove_if_abandoned(int base, const char* name, const std::string& socket_name) {
  Fd directory = open_own_directory(base, name);
  if (!directory) return false;
  if (!holds_only(directory.get(), socket_name) || !is_own_socket(directory.get(), socket_name)) return false;
  // The table first: a live run's listener is found there without
  // connecting to it, which it would take for one of its children.
  if (bound_somewhere("/" + std::string(name) + "/" + socket_name)) return false;
  if (!nobody_listens(directory.get(), socket_name)) return false;
  if (unlinkat(directory.get(), socket_name.c_str(), 0) != 0 && errno != ENOENT) return false;
  return unlinkat(base, name, AT_REMOVEDIR) == 0;
}

}  // namespace

size_t remove_abandoned_socket_directories(const std::string& base, const std::string& socket_name) {
  int listing_fd = open_own(base.c_str(), O_RDONLY | O_DIRECTORY);
  DIR* listing = listing_fd < 0 ? nullptr : fdopendir(listing_fd);
  if (listing == nullptr) {
    if (listing_fd >= 0) close(listing_fd);
    return 0;
  }
  size_t removed = 0;
  while (dirent* entry = readdir(listing)) {
    if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
    if (!is_temporary_directory_name(entry->d_name)) continue;
    if (remove_if_abandoned(dirfd(listing), entry->d_name, socket_name)) ++removed;
  }
  closedir(listing);
  return removed;
}

}  // namespace korvane::platform
