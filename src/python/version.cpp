#include <mutex>
#include <string>

#include "core/thread_state.h"
#include "python/pyutil.h"
#include "python/startup.h"

namespace korvane {

const std::string& python_version() {
  static std::once_flag once;
  static const std::string* version = nullptr;  // never freed
  std::call_once(once, [] {
    memory::NoTracking guard;
    python::GilGuard gil;
    version = new std::string(Py_GetVersion());
  });
  return *version;
}

}  // namespace korvane
