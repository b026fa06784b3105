// `_exit` and `_Exit`, exported so that a profiled child that leaves without
// the interpreter's exit handlers still forwards its last tracking commands.
// The C library's own `exit` reaches its `_exit` internally, not through here.
#include <sys/syscall.h>
#include <unistd.h>

#include "core/export.h"
#include "memory/exit_flush.h"

namespace {
[[noreturn]] void exit_process(int status) {
  korvane::memory::run_exit_flush();
  // What the C library's `_exit` does; calling it through the dynamic linker
  // here could take its lock in a vforked child.
  for (;;) syscall(SYS_exit_group, status);
}
}  // namespace

KV_EXPORT __attribute__((noreturn)) void _exit(int status) noexcept { exit_process(status); }
KV_EXPORT __attribute__((noreturn)) void _Exit(int status) noexcept { exit_process(status); }
