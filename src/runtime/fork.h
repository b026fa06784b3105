#pragma once
// Fork handling: a Python-level fork marks the forking thread first, so the
// child-side handler knows to re-create the profiler's state.
namespace korvane::runtime {

// True on a thread between the interpreter's before-fork hook and the fork
// handler that runs afterwards on that thread.
extern constinit thread_local bool FORK_WITHOUT_EXECVE __attribute__((tls_model("initial-exec")));

// Whether the interpreter's before-fork hook now running on this thread
// belongs to a fork that goes on running this program (os.fork, os.forkpty)
// rather than a fork about to exec another one (subprocess with preexec_fn
// runs the same hooks). Consumes the announcement of the fork function.
bool python_fork_announced();

// True while the child-side fork handler runs (inside fork(), before the
// interpreter's own after-fork work). Threads that would take the
// interpreter lock must not be started then.
bool in_fork_child_handler();

// Registers the interpreter's before-fork hook, the C library's fork
// handlers and the profiler's audit hook (which also sees the interpreter's
// teardown); once per process, by the first start-up. The caller holds the
// interpreter lock. Panics when the registration code fails.
void register_fork_handlers();

}  // namespace korvane::runtime
