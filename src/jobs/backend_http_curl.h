#pragma once
// The HTTP client library, loaded on first use rather than linked: linking it
// pulls some thirty libraries (TLS, Kerberos, LDAP, ...) into every profiled
// process and every subprocess that inherits the preload, although most runs
// never talk to the backend.
#include <curl/curl.h>

#include "core/error.h"

namespace korvane::jobs::api {

// The client functions the backend calls use, resolved from libcurl.so.4.
struct CurlFunctions {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* curl);
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* curl);
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU* handle);
  CURLUcode (*url_set)(CURLU* handle, CURLUPart part, const char* content, unsigned int flags);
  CURLUcode (*url_get)(const CURLU* handle, CURLUPart part, char** out, unsigned int flags);
  const char* (*url_strerror)(CURLUcode code);
  void (*free)(void* p);
};

// Loads the library and its global state once (thread-safe); later calls
// return the same table, or the same error when loading failed.
Result<const CurlFunctions*> curl_functions();

}  // namespace korvane::jobs::api
