#pragma once
// The client of the state thread: the only way into the memory tracker.
// Senders never wait for the state thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "memory/thread_state.h"
#include "python/callstack.h"

namespace korvane {
class Configuration;
namespace jobs {
struct CurrentJob;
}
}  // namespace korvane

namespace korvane::memory {

struct AllocatedMemory {
  uint64_t peak_bytes = 0;
  uint64_t current_bytes = 0;
};

class SendToStateThread {
 public:
  void start_thread(Configuration& configuration);
  bool is_tracking();

  void add_allocation(const NoTracking& guard, uint64_t address, uint64_t size);
  void remove_allocation(const NoTracking& guard, uint64_t address);
  void add_mmap(const NoTracking& guard, uint64_t address, uint64_t size);
  void remove_mmap(const NoTracking& guard, uint64_t address, uint64_t size);
  void register_function(const NoTracking& guard, FunctionId id, std::string filename,
                         std::string function, Linetable linetable);
  void register_callstack(const NoTracking& guard, CallstackFingerprint fingerprint, Callstack callstack);
  void reset(const NoTracking& guard);
  void dump(const NoTracking& guard, std::unique_ptr<jobs::CurrentJob> job);
  std::optional<AllocatedMemory> get_current_allocated_memory(const NoTracking& guard);
  void shutdown();
  void abort_profiling();
};

// The process-wide client (re-created in a forked child).
SendToStateThread& update_state();
void reinitialize_UPDATE_STATE_static();

// The process id of every add and remove command (re-created after a fork).
uint32_t pid();
void reinitialize_PID_static();

}  // namespace korvane::memory
