/*
 * Fills a buffer from getrandom, retrying after interrupts and short reads; on any other failure
 * it reads the rest from /dev/urandom and aborts when that cannot deliver it.
 */
#include "platform/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fd.h"

namespace korvane::platform {

void fill_random(void* out, size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int fd = open_own("/dev/urandom", O_RDONLY);
      if (fd < 0) abort();
      while (len > 0) {
        ssize_t m = read(fd, p, len);
        if (m <= 0) abort();
        p += m;
        len -= size_t(m);
      }
      close(fd);
      return;
    }
    p += n;
    len -= size_t(n);
  }
}

}  // namespace korvane::platform
