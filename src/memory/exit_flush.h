#pragma once
// A child's tracking commands reach its parent through the IPC thread. A
// child that ends with `_exit` (as multiprocessing's children do, through
// os._exit) skips the interpreter's exit handlers, so the flush that
// forwards what is still queued is also run from `_exit` itself.

namespace korvane::memory {

// Makes `_exit` in this process (not in a child forked from it) close the
// command queue once, waiting as `SendToStateThread::shutdown` does until
// the IPC thread has forwarded what was left in it.
void arm_exit_flush();

// Runs the armed flush, once, if this is the process that armed it; nothing
// when profiling is broken.
void run_exit_flush();

}  // namespace korvane::memory
