/*
 * Answers the parent's one command by building the current process's performance sample through
 * the table passed in.
 */
#include "ipc/messages.h"

namespace korvane::ipc {

performance::ProcessPerformanceSample GetCurrentProcessCallstacks::call(performance::ProcessTable& table) {
  return performance::ProcessPerformanceSample::current_process(table);
}

}  // namespace korvane::ipc
