#pragma once
// What the rest of the system reads of the frame tracking.
#include <sys/types.h>

#include <vector>

#include "core/thread_state.h"
#include "python/callstack.h"

namespace korvane::python {

struct ThreadCallstack {
  ThreadId thread;   // pthread_self() of the thread
  pid_t kernel_tid;  // its kernel thread id (for /proc run states)
  Callstack callstack;
};

// Every thread that currently has tracked Python frames, with its current
// callstack (bytecode indexes), read while the threads run.
std::vector<ThreadCallstack> get_all_thread_callstacks();

// The calling thread's callstack fingerprint, registering the callstack with
// the state thread the first time this process sees it.
CallstackFingerprint get_current_thread_callstack_fingerprint(const NoTracking& guard);

// Forked child: the forking thread keeps its stack, which describes the
// frames the child goes on running (with the child's kernel tid), and the
// process-wide registries are re-created (the parent's values are abandoned
// untouched): the fingerprints empty, the thread frames holding the forking
// thread alone, when it has frames.
void reinitialize_THREAD_STACK();
void reinitialize_ALL_THREAD_FRAMES_static();
void reinitialize_LOCAL_PROCESS_FINGERPRINT_REGISTRY_static();

}  // namespace korvane::python
