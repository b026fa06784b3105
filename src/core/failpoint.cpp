/*
 * In the debug build, reads the two failpoint variables once and compares each named point against
 * them. A match panics, or for failpoint_active simply reports true.
 */
#include "core/failpoint.h"

#ifdef KORVANE_DEBUG
#include <cstdlib>
#include <optional>
#include <string>

#include "core/environment.h"
#include "core/panic.h"
#include "core/thread_state.h"

namespace korvane {

namespace {
struct FailpointSettings {
  std::optional<std::string> failpoint;
  std::optional<std::string> preinit;
};

// Present with a UTF-8 value, or absent.
std::optional<std::string> read_variable(const char* name) { return environment_variable(name); }

// Read once per process, on the first call.
const FailpointSettings& settings() {
  static const FailpointSettings* s = [] {
    NoTracking guard;
    return new FailpointSettings{read_variable("KORVANE_FAILPOINT"), read_variable("KORVANE_FAILPOINT_PREINIT")};
  }();
  return *s;
}
}  // namespace

void failpoint(std::string_view name) {
  const FailpointSettings& s = settings();
  if (s.failpoint) {
    // While KORVANE_FAILPOINT is set and the hook is not yet installed, the call returns here, so
    // the preinit name is not checked either.
    if (!panic_hook_installed()) return;
    if (*s.failpoint == name) panic("Failpoint injected: " + std::string(name));
  }
  // Reached when KORVANE_FAILPOINT is unset or the hook is installed; the preinit name then panics
  // with no hook check of its own.
  if (s.preinit && *s.preinit == name) panic("Failpoint injected: " + std::string(name));
}

bool failpoint_active(std::string_view name) {
  const FailpointSettings& s = settings();
  return s.failpoint && *s.failpoint == name;
}

}  // namespace korvane
#endif
