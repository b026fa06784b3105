#include "ipc/messages.h"

namespace korvane::ipc {

performance::ProcessPerformanceSample GetCurrentProcessCallstacks::call() {
  performance::ProcessTable table;  // fresh for each request
  return performance::ProcessPerformanceSample::current_process(table);
}

}  // namespace korvane::ipc
