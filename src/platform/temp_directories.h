#pragma once
// Where temporary files go: the directories python's tempfile.gettempdir()
// tries, in its order, so that a stale TMPDIR (a directory that no longer
// exists) costs the profiler no more than it costs the program.
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace korvane::platform {

// $TMPDIR, $TEMP and $TMP (those set and not empty), /tmp, /var/tmp,
// /usr/tmp, then the working directory; each made absolute and normalised
// as python's os.path.abspath does. A relative one, and the working
// directory itself, are left out when the working directory is gone.
std::vector<std::string> temporary_directory_candidates();

// Calls `attempt` with each directory in order until one returns 0 and
// returns that directory; `attempt` returns an error number otherwise.
// When none succeeds, the error lists each directory with its error:
// "/a (No such file or directory (os error 2)); /tmp (...)".
Result<std::string> first_usable_directory(const std::vector<std::string>& directories,
                                           const std::function<int(const std::string&)>& attempt);

// os.path.normpath of an absolute path: no empty, "." or ".." components.
std::string normalised_absolute_path(const std::string& path);

}  // namespace korvane::platform
