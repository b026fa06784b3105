// The start-up checks that the running interpreter is the one we were built
// for.
#include <cstdio>

#include "core/panic.h"
#include "python/eval_hook.h"
#include "python/native.h"
#include "python/pyutil.h"
#include "python/startup.h"

namespace korvane::python {

// Any version other than 3.10 yields a message; for example 3.11 gives "...running interpreter is
// Python 3.11...".
std::optional<std::string> python_version_mismatch(int major, int minor) {
  if (major == 3 && minor == 10) return std::nullopt;
  return "Startup check failed: Korvane was compiled against Python 3.10, but the running interpreter is Python " +
         std::to_string(major) + "." + std::to_string(minor) + ". Please file a bug!";
}

void startup_environment_check() {
  GilGuard gil;
  int major = 0, minor = 0;
  // The version string begins with the dotted version, so "3.10.x" scans to 3 and 10; when the
  // scan fails both become -1 and the message reports "-1.-1".
  if (sscanf(Py_GetVersion(), "%d.%d", &major, &minor) != 2) major = minor = -1;
  if (std::optional<std::string> message = python_version_mismatch(major, minor)) panic(*message);
  // The native module is then asked to confirm the same 3.10 build; a false answer panics with its
  // own message.
  if (!native::c_code_check_python_version(3, 10)) {
    panic(
        "Startup check failed: Korvane's native module was compiled against a different version of Python than "
        "the one running. Please file a bug!");
  }
}

}  // namespace korvane::python
