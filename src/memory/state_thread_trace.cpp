// The trace of the state thread: one line per command on standard output.
#include "memory/api.h"
#include "memory/commands.h"
#include "platform/fd.h"

namespace korvane::memory {

void write_trace_line(const TrackingCommandEnum& command) {
  std::string line = "COMMAND: " + debug_text(command) + "\n";
  (void)platform::write_all(1, line);
}

}  // namespace korvane::memory
