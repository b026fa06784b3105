// The descriptors that code compiled into the library makes for itself
// (the IO runtime's epoll, wake-up eventfd and timerfd) live as long as
// their runtime: the link renames those calls to these (-Wl,--wrap, see
// CMakeLists.txt), which move the result clear of the low numbers.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

#include "platform/fd.h"

using korvane::platform::own_long_lived_fd;

extern "C" {
int __real_epoll_create(int size);
int __real_epoll_create1(int flags);
int __real_eventfd(unsigned int count, int flags);
int __real_timerfd_create(int clock, int flags);

int __wrap_epoll_create(int size) { return own_long_lived_fd(__real_epoll_create(size)); }
int __wrap_epoll_create1(int flags) { return own_long_lived_fd(__real_epoll_create1(flags)); }
int __wrap_eventfd(unsigned int count, int flags) { return own_long_lived_fd(__real_eventfd(count, flags)); }
int __wrap_timerfd_create(int clock, int flags) { return own_long_lived_fd(__real_timerfd_create(clock, flags)); }
}
