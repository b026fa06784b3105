/*
 * Opens libcurl.so.4 with dlopen on first use, fills a table with the functions the HTTP code
 * calls, then runs the library's global initialisation. curl_functions does this once per process
 * under call_once and keeps the outcome, the table or the first failure's text, for every later
 * caller, so a failed load is never retried.
 */
#include "jobs/backend_http_curl.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>
#include <string>

namespace korvane::jobs::api {

namespace {

constexpr const char* LIBRARY_NAME = "libcurl.so.4";

struct Loaded {
  CurlFunctions functions{};
  std::string error;  // empty when loaded
};

// Only the first absent symbol is recorded in missing, so the error text names one function.
template <class F>
bool resolve(void* library, const char* name, F& slot, std::string& missing) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) {
    if (missing.empty()) missing = name;
    return false;
  }
  slot = reinterpret_cast<F>(symbol);
  return true;
}

Loaded load() {
  Loaded loaded;
  void* library = dlopen(LIBRARY_NAME, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    loaded.error =
        fmt::format("could not load the HTTP client library {}: {}", LIBRARY_NAME, why ? why : "unknown error");
    return loaded;
  }
  CurlFunctions& f = loaded.functions;
  std::string missing;
  // Bitwise & rather than && makes every lookup run even after one fails.
  bool all =
      resolve(library, "curl_global_init", f.global_init, missing) &
      resolve(library, "curl_easy_init", f.easy_init, missing) &
      resolve(library, "curl_easy_cleanup", f.easy_cleanup, missing) &
      resolve(library, "curl_easy_setopt", f.easy_setopt, missing) &
      resolve(library, "curl_easy_perform", f.easy_perform, missing) &
      resolve(library, "curl_easy_getinfo", f.easy_getinfo, missing) &
      resolve(library, "curl_easy_strerror", f.easy_strerror, missing) &
      resolve(library, "curl_slist_append", f.slist_append, missing) &
      resolve(library, "curl_slist_free_all", f.slist_free_all, missing) &
      resolve(library, "curl_url", f.url, missing) & resolve(library, "curl_url_cleanup", f.url_cleanup, missing) &
      resolve(library, "curl_url_set", f.url_set, missing) & resolve(library, "curl_url_get", f.url_get, missing) &
      resolve(library, "curl_url_strerror", f.url_strerror, missing) & resolve(library, "curl_free", f.free, missing);
  if (!all) {
    // Kept loaded: unloading a library that may have started its own state is
    // not worth the risk for an error path.
    loaded.error = fmt::format("the HTTP client library {} lacks {}", LIBRARY_NAME, missing);
    return loaded;
  }
  // Reached only when every symbol resolved; a failure here still sets error, so the table is
  // never handed out.
  CURLcode rc = f.global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    loaded.error =
        fmt::format("could not initialize the HTTP client library {}: {}", LIBRARY_NAME, f.easy_strerror(rc));
  }
  return loaded;
}

}  // namespace

Result<const CurlFunctions*> curl_functions() {
  // Leaked: the library stays loaded for the life of the process, and
  // backend threads may still use the table while the process exits.
  static std::once_flag once;
  static Loaded* loaded = nullptr;
  std::call_once(once, [] { loaded = new Loaded(load()); });
  // A non-empty error means callers never receive the table, even though most slots may be filled.
  if (!loaded->error.empty()) return Error(loaded->error);
  return &loaded->functions;
}

}  // namespace korvane::jobs::api
