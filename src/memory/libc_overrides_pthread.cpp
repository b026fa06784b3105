// Thread creation, exported so that threads of every image pass through here.
// For now a plain pass-through to the next pthread_create, also for this
// library's own image.
#include <pthread.h>

#include <cerrno>

#include "platform/threads.h"

extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attributes,
                                                                     void* (*start)(void*),
                                                                     void* argument) noexcept {
  korvane::platform::RealPthreadCreate real = korvane::platform::real_pthread_create();
  if (real == nullptr) return EAGAIN;
  return real(thread, attributes, start, argument);
}
