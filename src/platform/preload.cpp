/*
 * Rewrites the preload list and recognises this library's own file. preload_list_without splits
 * the list into paths, each paired with the separator text before it, and rebuilds it from the
 * kept ones; names_own_image compares files by device and inode.
 */
#include "platform/preload.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <optional>
#include <vector>

namespace korvane::platform {

namespace {
constexpr std::string_view SEPARATORS = " :";

struct Entry {
  std::string_view separator_before;
  std::string_view path;
};

void own_image_marker() {}

std::optional<struct stat> file_identity(const char* path) {
  struct stat st {};
  if (stat(path, &st) != 0) return std::nullopt;
  return st;
}
}  // namespace

std::string preload_list_without(std::string_view list, const std::function<bool(std::string_view)>& drop) {
  std::vector<Entry> entries;
  size_t position = 0;
  while (true) {
    size_t start = list.find_first_not_of(SEPARATORS, position);
    if (start == std::string_view::npos) break;
    size_t end = std::min(list.find_first_of(SEPARATORS, start), list.size());
    // For "a:b c" the entries are ("", a), (":", b), (" ", c); dropping b gives "a c", dropping a
    // gives "b c".
    entries.push_back({list.substr(position, start - position), list.substr(start, end - start)});
    position = end;
  }
  std::string_view trailing = list.substr(position);
  std::string result;
  bool dropped = false;
  bool first = true;
  for (const Entry& entry : entries) {
    if (drop(entry.path)) {
      dropped = true;
      continue;
    }
    // The first entry kept keeps what led the whole list.
    result += first ? entries.front().separator_before : entry.separator_before;
    result += entry.path;
    first = false;
  }
  // With nothing dropped the input comes back unchanged, trailing separators included.
  if (!dropped) return std::string(list);
  // Trailing separators stay only if some path was kept, so dropping every path gives an empty
  // string.
  if (!first) result += trailing;
  return result;
}

bool names_own_image(std::string_view path) {
  // Found once, from the file holding own_image_marker; when that lookup fails every answer is
  // false.
  static const std::optional<struct stat> own = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&own_image_marker), &info) == 0 || info.dli_fname == nullptr) {
      return std::optional<struct stat>();
    }
    return file_identity(info.dli_fname);
  }();
  if (!own) return false;
  std::optional<struct stat> named = file_identity(std::string(path).c_str());
  return named && named->st_dev == own->st_dev && named->st_ino == own->st_ino;
}

}  // namespace korvane::platform
