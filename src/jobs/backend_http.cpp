/*
 * Sends the backend's two POST requests through a libcurl that is loaded at run time and reached
 * only through the CurlFunctions table. register_job and upload_report each build a Request and
 * hand it to post. post first runs check_url, which also loads the table, then derives a
 * credential-free URL for error texts, decides whether to bypass proxies, resolves the host on the
 * calling thread and configures one easy handle. The read and write callbacks share an Exchange
 * with post, which carries size overruns and file read errors to transfer_error, where a failed
 * transfer is mapped onto an HttpErrorKind.
 */
#include "jobs/backend_http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "core/util.h"
#include "jobs/backend_http_curl.h"
#include "platform/fd.h"

namespace korvane::jobs::api {

namespace {

// Reason phrases cover redirect and error statuses only; any other code, including every 2xx,
// yields nullptr so status_text prints a placeholder instead.
const char* reason_phrase(int status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

const char* kind_text(HttpErrorKind kind) {
  switch (kind) {
    case HttpErrorKind::Builder: return "builder error";
    case HttpErrorKind::Request: return "error sending request";
    case HttpErrorKind::Body: return "request or response body error";
    case HttpErrorKind::Decode: return "error decoding response body";
    case HttpErrorKind::Redirect: return "error following redirect";
    case HttpErrorKind::Status: return "HTTP status error";
  }
  // Reached only for a value outside the listed enumerators, such as one produced by a cast.
  return "error";
}

// Owns one curl URL handle for its scope, and copying is deleted so the handle is cleaned up once.
// h may be null when creation failed, and each function below checks that before calling url_set.
struct UrlHandle {
  explicit UrlHandle(const CurlFunctions& c) : c(c), h(c.url()) {}
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { c.url_cleanup(h); }
  // url_get hands out a string allocated by the library, so it is copied and released with the
  // library's own free; a missing part or any error gives nothing.
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (c.url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string text(out);
    c.free(out);
    return text;
  }
  const CurlFunctions& c;
  CURLU* h;
};

// The URL without user name and password, or nothing when it does not parse.
std::optional<std::string> redacted(const CurlFunctions& c, const std::string& url) {
  UrlHandle u(c);
  if (u.h == nullptr || c.url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // A part is cleared by setting it to null; the return codes are ignored because a URL that has
  // no credentials needs no change.
  c.url_set(u.h, CURLUPART_USER, nullptr, 0);
  c.url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
  return u.get(CURLUPART_URL);
}

bool is_loopback_host(std::string host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

HttpError builder_error(std::optional<std::string> url, std::string cause) {
  return HttpError{HttpErrorKind::Builder, std::move(url), std::move(cause)};
}

using platform::os_error_text;

// True when any listed variable holds a non-empty value; used only to skip pre-resolution when a
// proxy may be the one that connects.
bool proxy_configured() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

// The host's addresses as a resolve entry ("host:port:addr,addr"), looked up
// on the calling thread: the client's own resolver would start a thread of
// its own for each request, and threads started in other images are labelled
// and tracked as the profiled program's. Nothing for a literal address, which
// the client handles without a thread, or when a proxy does the resolving.
Result<std::optional<std::string>> resolve_entry(const CurlFunctions& c, const std::string& url, bool direct) {
  // Parse failures, a missing port, a bracketed IPv6 literal, an IPv4 literal and a possible proxy
  // all return this empty entry rather than an error, leaving curl to handle the URL as it stands.
  const Result<std::optional<std::string>> NO_ENTRY{std::optional<std::string>()};
  UrlHandle u(c);
  if (u.h == nullptr || c.url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return NO_ENTRY;
  std::optional<std::string> host = u.get(CURLUPART_HOST);
  char* port_text = nullptr;
  if (c.url_get(u.h, CURLUPART_PORT, &port_text, CURLU_DEFAULT_PORT) != CURLUE_OK || port_text == nullptr) {
    return NO_ENTRY;
  }
  std::string port(port_text);
  c.free(port_text);
  if (!host || host->empty() || host->front() == '[' || (!direct && proxy_configured())) return NO_ENTRY;
  in_addr v4;
  if (inet_pton(AF_INET, host->c_str(), &v4) == 1) return NO_ENTRY;

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // AI_ADDRCONFIG leaves out address families for which the machine has no configured address.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host->c_str(), port.c_str(), &hints, &found);
  if (rc != 0) return Error(fmt::format("could not resolve host {}: {}", *host, gai_strerror(rc)));
  // Set up only after a successful lookup, so freeaddrinfo is never handed the list of a failed
  // one.
  auto free_found = util::drop_guard([&] { freeaddrinfo(found); });
  std::string addresses;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    // The pointer is computed for each entry but used only after the family check below, which
    // skips entries that are neither IPv4 nor IPv6.
    const void* raw = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || !inet_ntop(a->ai_family, raw, text, sizeof(text))) {
      continue;
    }
    // IPv6 addresses are bracketed as the resolve entry format needs; an address whose text
    // already occurs in the list is skipped, dropping the repeats getaddrinfo returns per socket
    // type or protocol.
    std::string address = a->ai_family == AF_INET6 ? fmt::format("[{}]", text) : std::string(text);
    if (addresses.find(address) != std::string::npos) continue;
    if (!addresses.empty()) addresses += ',';
    addresses += address;
  }
  if (addresses.empty()) return Error(fmt::format("could not resolve host {}: no address", *host));
  return std::optional<std::string>(fmt::format("{}:{}:{}", *host, port, addresses));
}

// Shared by post and both callbacks through the user pointer: the collected answer, the flag for
// an answer beyond MAX_ANSWER_BYTES, the body file and the errno of a failed read.
struct Exchange {
  std::string body;
  bool body_too_large = false;
  int fd = -1;
  int read_errno = 0;
};

// The client's connections are the library's descriptors too: close-on-exec
// and clear of the standard streams' numbers.
curl_socket_t open_own_socket(void*, curlsocktype, curl_sockaddr* address) {
  int fd = platform::own_fd(::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol));
  // CURL_SOCKET_BAD makes curl treat this connection attempt as failed.
  return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

// Returning fewer bytes than offered makes curl stop with a write error; the flag lets
// transfer_error report the size instead. With 1,048,000 bytes held, a 1,000-byte chunk passes the
// 1,048,576 limit and is refused whole.
size_t on_answer_bytes(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (ex->body.size() + n > MAX_ANSWER_BYTES) {
    ex->body_too_large = true;
    return 0;
  }
  ex->body.append(data, n);
  return n;
}

// Reads the file straight into curl's buffer: a return of 0 at end of file ends the body, EINTR
// repeats the read, and any other failure records errno and aborts the transfer.
size_t on_body_bytes(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  while (true) {
    ssize_t n = ::read(ex->fd, buffer, size * count);
    if (n >= 0) return size_t(n);
    if (errno == EINTR) continue;
    ex->read_errno = errno;
    return CURL_READFUNC_ABORT;
  }
}

// register_job and upload_report fill these fields by position, so their order matters;
// register_job leaves body_fd at -1 and explicit_empty false.
struct Request {
  std::string url;  // passed check_url
  std::string user;
  std::string password;
  Timeouts timeouts;
  int body_fd = -1;             // stream this file as the body
  bool explicit_empty = false;  // send an explicit Content-Length: 0
};

// The callbacks' flags are tested first because curl reports only a generic write or read abort
// for them. Then malformed or unsupported URLs count as builder errors; a non-zero status means
// the head arrived, so the failure lies in the body; with no status no answer came at all.
HttpError transfer_error(const CurlFunctions& c, CURLcode rc, long status, const Exchange& ex,
                         const std::string& shown_url, const char* errbuf) {
  // The error buffer, when curl filled it, is more specific than the generic text for the code.
  std::string cause = errbuf[0] ? std::string(errbuf) : std::string(c.easy_strerror(rc));
  if (ex.body_too_large) {
    return HttpError{HttpErrorKind::Body, shown_url,
                     fmt::format("the answer is larger than {} bytes", MAX_ANSWER_BYTES)};
  }
  if (ex.read_errno != 0) return HttpError{HttpErrorKind::Body, shown_url, os_error_text(ex.read_errno)};
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return HttpError{HttpErrorKind::Builder, shown_url, cause};
  }
  if (status != 0) {
    // The head has arrived; the body did not.
    if (rc == CURLE_OPERATION_TIMEDOUT) return HttpError{HttpErrorKind::Decode, std::nullopt, cause};
    return HttpError{HttpErrorKind::Body, shown_url, cause};
  }
  return HttpError{HttpErrorKind::Request, shown_url, cause};
}

// Plain http is allowed only to a loopback host (check_url) and must reach it
// directly: a proxy from http_proxy or all_proxy would see the credentials in
// clear text.
bool is_plain_http(const CurlFunctions& c, const std::string& url) {
  UrlHandle u(c);
  // A URL that does not parse counts as plain, so proxies are turned off for it.
  if (u.h == nullptr || c.url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return true;
  return u.get(CURLUPART_SCHEME) != "https";
}

// One POST; the answer's body on a status below 300.
HttpResult<std::string> post(const Request& request) {
  // check_url both loads the library and refuses URLs that would carry credentials in clear text,
  // so nothing below runs for those.
  if (HttpStatus checked = check_url(request.url); !checked.ok()) return checked.take_error();
  // check_url has loaded the client.
  const CurlFunctions& c = *curl_functions().value();
  // Every error below names this credential-free form; when it cannot be built the empty string is
  // used.
  std::string shown_url = redacted(c, request.url).value_or(std::string());
  const bool direct = is_plain_http(c, request.url);
  auto resolved = resolve_entry(c, request.url, direct);
  // A failed lookup becomes a request error before any handle exists.
  if (!resolved.ok()) return HttpError{HttpErrorKind::Request, shown_url, resolved.error().to_string()};
  CURL* curl = c.easy_init();
  if (curl == nullptr) return builder_error(shown_url, "could not create the HTTP client");
  auto cleanup = util::drop_guard([&] { c.easy_cleanup(curl); });

  Exchange ex;
  ex.fd = request.body_fd;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  // No 100-continue round trip and no form content type of the client's own.
  headers = c.slist_append(headers, "Expect:");
  headers = c.slist_append(headers, "Content-Type:");
  // Set only for upload_report without a file, which asks for an explicit length header.
  if (request.explicit_empty) headers = c.slist_append(headers, "Content-Length: 0");
  auto free_headers = util::drop_guard([&] { c.slist_free_all(headers); });

  curl_slist* resolve = nullptr;
  // Only when resolve_entry produced an entry, so curl connects to the addresses found here and
  // does not start its own resolver.
  if (resolved.value()) resolve = c.slist_append(resolve, resolved.value()->c_str());
  auto free_resolve = util::drop_guard([&] { c.slist_free_all(resolve); });
  if (resolve != nullptr) c.easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  c.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  c.easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_own_socket);
  // Limits the transfer to http and https, the schemes check_url already demands of the URL
  // itself.
  c.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  if (direct) {
    // An empty proxy turns off the proxy variables of the environment too.
    c.easy_setopt(curl, CURLOPT_PROXY, "");
    c.easy_setopt(curl, CURLOPT_NOPROXY, "*");
  }
  // Redirects are not followed; a 3xx answer becomes a Redirect error after the transfer.
  c.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  c.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  c.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  c.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, request.timeouts.connect_ms);
  c.easy_setopt(curl, CURLOPT_TIMEOUT_MS, request.timeouts.request_ms);
  // Basic authentication puts user and password into the Authorization header, which is why
  // check_url and the proxy handling guard the transport.
  c.easy_setopt(curl, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
  c.easy_setopt(curl, CURLOPT_USERNAME, request.user.c_str());
  c.easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str());
  c.easy_setopt(curl, CURLOPT_POST, 1L);
  c.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  c.easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_answer_bytes);
  c.easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  if (request.body_fd >= 0) {
    c.easy_setopt(curl, CURLOPT_READFUNCTION, on_body_bytes);
    c.easy_setopt(curl, CURLOPT_READDATA, &ex);
    struct stat st;
    // Without a known size the body goes out chunked.
    if (fstat(request.body_fd, &st) == 0) {
      c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(st.st_size));
    }
  } else {
    // Without a file the POST carries an empty body of length zero, so curl needs no read
    // callback.
    c.easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    c.easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  }

  CURLcode rc = c.easy_perform(curl);
  long status = 0;
  // status stays 0 when no answer head arrived.
  c.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // A 4xx or 5xx status comes ahead of any transfer error, so a refusal is reported by its code
  // even if its body failed to arrive.
  if (status >= 400 && status <= 599) {
    return HttpError{HttpErrorKind::Status, shown_url, std::nullopt, int(status)};
  }
  if (rc != CURLE_OK) return transfer_error(c, rc, status, ex, shown_url, errbuf);
  if (status >= 300 && status <= 399) {
    return HttpError{HttpErrorKind::Redirect, shown_url,
                     fmt::format("redirects are not followed ({})", status_text(int(status)))};
  }
  // Only a successful transfer with a status below 300 gets here, returning the collected body.
  return std::move(ex.body);
}

}  // namespace

// For example, 404 gives "404 Not Found" and an unlisted 299 gives "299 <unknown status code>".
std::string status_text(int status) {
  const char* phrase = reason_phrase(status);
  return fmt::format("{} {}", status, phrase ? phrase : "<unknown status code>");
}

std::string HttpError::to_string() const {
  std::string out;
  if (kind == HttpErrorKind::Status) {
    // Status errors split at 500: 503 gives "HTTP status server error (503 Service Unavailable)",
    // then the URL and cause when set.
    out = fmt::format("{} ({})", status < 500 ? "HTTP status client error" : "HTTP status server error",
                      status_text(status));
  } else {
    out = kind_text(kind);
  }
  if (url) out += fmt::format(" for url ({})", *url);
  if (cause) out += ": " + *cause;
  return out;
}

// Every failure here is a builder error; refused_url marks only the scheme refusals, not a failure
// to load the library or to parse.
HttpStatus check_url(const std::string& url) {
  auto loaded = curl_functions();
  if (!loaded.ok()) return builder_error(std::nullopt, loaded.error().to_string());
  const CurlFunctions& c = *loaded.value();
  UrlHandle u(c);
  if (u.h == nullptr) return builder_error(std::nullopt, "could not create a URL parser");
  CURLUcode rc = c.url_set(u.h, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    // The unparsed text may hold credentials: it is not shown.
    return builder_error(std::nullopt, fmt::format("invalid URL: {}", c.url_strerror(rc)));
  }
  std::optional<std::string> scheme = u.get(CURLUPART_SCHEME);
  std::optional<std::string> host = u.get(CURLUPART_HOST);
  std::optional<std::string> shown = redacted(c, url);
  // Comparing an empty optional with a string is false, so a URL without a readable scheme falls
  // through to the refusal.
  if (scheme == "https") return Unit{};
  if (scheme == "http" && host && is_loopback_host(*host)) return Unit{};
  HttpError refused = builder_error(
      shown, scheme == "http" ? std::string("plain http is allowed only to a loopback address; use an https URL")
                              : fmt::format("unsupported URL scheme `{}`; use an https URL", scheme.value_or("")));
  refused.refused_url = true;
  return refused;
}

HttpResult<CreateJobResult> register_job(std::string base_url, std::string api_access_key, std::string api_secret,
                                         Timeouts timeouts) {
  // The endpoint path is appended to base_url as given, so a trailing slash in base_url yields a
  // double slash.
  Request request{base_url + "/v1/jobs/create", std::move(api_access_key), std::move(api_secret), timeouts};
  HttpResult<std::string> answer = post(request);
  if (!answer.ok()) return answer.take_error();
  auto decoded = decode_create_job_result(answer.value());
  // Decode failures carry no URL; the cause is the decoder's message ending in its line and
  // column.
  if (!decoded.ok()) return HttpError{HttpErrorKind::Decode, std::nullopt, decoded.error()};
  return std::move(decoded).value();
}

Status upload_report(std::string base_url, std::string api_access_key, std::string api_secret, const Uuid& job_id,
                     int fd, Timeouts timeouts) {
  // Taking ownership first means the descriptor is closed on every return, the lseek failure
  // included.
  platform::Fd owned_file(fd);
  // Rewinding makes the body start at the first byte however far the caller had read; fstat in
  // post still reports the whole size.
  if (fd >= 0 && ::lseek(fd, 0, SEEK_SET) < 0) return Error(os_error_text(errno));
  Request request{fmt::format("{}/v1/jobs/{}/report", base_url, job_id.to_string()),
                  std::move(api_access_key),
                  std::move(api_secret),
                  timeouts,
                  fd,
                  fd < 0};
  HttpResult<std::string> answer = post(request);
  // HTTP and decode failures are flattened to text here, so refused_url and the status code do not
  // reach the caller.
  if (!answer.ok()) return Error(answer.error().to_string());
  if (auto decoded = decode_upload_answer(answer.value()); !decoded.ok()) {
    return Error(HttpError{HttpErrorKind::Decode, std::nullopt, decoded.error()}.to_string());
  }
  return ok_status();
}

}  // namespace korvane::jobs::api
