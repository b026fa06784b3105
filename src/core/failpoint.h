#pragma once
// Fault injection, in the debug build only: KV_FAILPOINT("name") panics with
// "Failpoint injected: name" when KORVANE_FAILPOINT names the point (once the
// panic hook is installed) or KORVANE_FAILPOINT_PREINIT names it. The release
// build has neither the function nor its calls.
#include <string_view>

namespace korvane {
#ifdef KORVANE_DEBUG
void failpoint(std::string_view name);
#define KV_FAILPOINT(name) ::korvane::failpoint(name)
#else
#define KV_FAILPOINT(name) ((void)0)
#endif
}  // namespace korvane
