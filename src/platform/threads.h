#pragma once
// The library's own threads: started with the real pthread_create (never the
// interposed one), so they are never labelled or tracked.
#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"

namespace korvane::platform {

using RealPthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

// The next pthread_create after this library, resolved once (dlsym RTLD_NEXT);
// null when it cannot be found.
RealPthreadCreate real_pthread_create();

// Stack reservations of the profiler's threads: the default (8 MiB each)
// would add tens of MiB of address space to every profiled process. Most
// threads need little; the report's rendering and compression, and the HTTP
// client with its TLS library, go deeper. Each size includes the thread's
// static TLS block, which the C library places in the stack's mapping.
enum class ThreadStack : size_t {
  Small = 256 * 1024,
  Deep = 1024 * 1024,
};

// Starts one of the profiler's threads with the real pthread_create and every
// asynchronous signal blocked in it from its first instruction on, so that
// the kernel hands the program's signals only to the program's threads (a
// signal the program blocks stays pending for it, as without the profiler).
// The threads it starts inherit that mask. Signals the kernel sends to the
// thread that caused them (faults, traps, bad system calls) stay unblocked.
// `attributes` is modified. Returns 0 or the error number.
int create_own_thread(pthread_t* thread, pthread_attr_t* attributes, void* (*start)(void*), void* argument);

// Starts `body` on a new profiler thread (through create_own_thread). `name` (at most 15 bytes on Linux)
// may be empty. A panic that ends `body` ends only that thread. With
// `detached` the thread is never joined.
Result<pthread_t> spawn_thread(std::function<void()> body, std::string name, bool detached, ThreadStack stack);

// Whether the calling thread is one of the library's own threads (started by
// spawn_thread). Plain TLS: no lock, no system call.
bool on_own_thread();

// The path of the image (main program or shared library) that holds a code
// address, as the dynamic linker names it; the main program, which the linker
// may name by an empty or relative text, by the path of /proc/self/exe.
// Nothing when no loaded image holds the address.
std::optional<std::string> image_path_of(const void* address);

// How many images the dynamic linker has unloaded so far: an address named
// before a later unload may lie in another image now.
uint64_t image_unload_count();

// Whether a kernel thread id belongs to one of the library's own threads
// (started by spawn_thread and still running). Lock-free; read by the sampler.
bool is_own_thread(pid_t tid);

// Whether a thread that the calling thread starts now, through any image's
// pthread_create, does the profiler's own work and so must never track:
// true inside a NoTracking section and on the profiler's own threads (for
// example libzstd's compression workers, started while the report archive is
// written on the state thread). The interposed pthread_create asks on the
// creating thread, before it takes a NoTracking guard of its own, and hands
// the answer to the new thread.
bool creating_own_thread();

// Kernel thread id of the calling thread.
pid_t current_tid();
uint64_t current_thread_id();  // the pthread_self() value

}  // namespace korvane::platform
