#pragma once
// The dynamic linker's preload list (LD_PRELOAD): the paths of the libraries
// loaded before all others, separated by blanks or colons.
#include <functional>
#include <string>
#include <string_view>

namespace korvane::platform {

// `list` without the entries `drop` picks. The entries kept and the
// separators between them stay as they were; the separator that led to a
// dropped entry (or, for the first entry, followed it) goes with it.
std::string preload_list_without(std::string_view list, const std::function<bool(std::string_view)>& drop);

// Whether `path` names the file this library was loaded from.
bool names_own_image(std::string_view path);

}  // namespace korvane::platform
