#pragma once
// Fault injection, in the debug build only: KV_FAILPOINT("name") panics with
// "Failpoint injected: name" when KORVANE_FAILPOINT names the point (once the
// panic hook is installed) or KORVANE_FAILPOINT_PREINIT names it. The release
// build has neither the function nor its calls. KV_FAILPOINT_ACTIVE("name")
// is true when KORVANE_FAILPOINT names the point (false in the release build).
#include <string_view>

namespace korvane {
#ifdef KORVANE_DEBUG
void failpoint(std::string_view name);
// Whether KORVANE_FAILPOINT names the point, for points that change
// behaviour (a shorter wait, an I/O error) rather than panic.
bool failpoint_active(std::string_view name);
#define KV_FAILPOINT(name) ::korvane::failpoint(name)
#define KV_FAILPOINT_ACTIVE(name) ::korvane::failpoint_active(name)
#else
#define KV_FAILPOINT(name) ((void)0)
#define KV_FAILPOINT_ACTIVE(name) false
#endif
}  // namespace korvane
