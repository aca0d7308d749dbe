/*
 * Performs one blocking HTTPS GET through a libcurl that is loaded at run time. The request
 * function fills a Transfer on its stack and hands its address to curl's callbacks, which collect
 * the body, note the time of the last data and set a flag when they end the transfer themselves.
 * After the transfer those flags are read before curl's own code, because a callback's abort
 * reaches curl only as a general failure. An answer outside 2xx is returned as a response with its
 * status and an empty body, so callers must check the status.
 */
#include "updater/http.hpp"

#include <string>

#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/socket.h>

namespace corvel::updater {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl, opened at the first request: the program starts without it and the TLS libraries it
// brings (none of them is needed before an update check), and keeps them out of the symbol scope of
// the libraries loaded with the program.
struct Curl {
  // The types come from curl's header, so calls through the pointers are type-checked. decltype
  // does not evaluate its operand, so naming the functions here creates no link dependency on the
  // library.
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// The library's ABI name (libcurl.so.4 since 2006).
constexpr const char* kCurlLibrary = "libcurl.so.4";

template <typename Fn>
bool resolve(void* library, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(library, name));
  return fn != nullptr;
}

// libcurl, loaded and initialised once; or why it cannot be.
const tl::expected<Curl, std::string>& curl_library() {
  // A static local is initialised once even when threads arrive together, so the global
  // initialisation is not repeated. A failure is kept as well: later requests get the same error
  // without another attempt.
  static const tl::expected<Curl, std::string> loaded = []() -> tl::expected<Curl, std::string> {
    // RTLD_NOW makes unresolved symbols fail here, where they can be reported, and not at a later
    // call.
    void* library = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* error = ::dlerror();
      return tl::unexpected(std::string(error != nullptr ? error : kCurlLibrary));
    }
    Curl api{};
    const bool bound = resolve(library, "curl_global_init", api.global_init) &&
                       resolve(library, "curl_easy_init", api.easy_init) &&
                       resolve(library, "curl_easy_setopt", api.easy_setopt) &&
                       resolve(library, "curl_easy_getinfo", api.easy_getinfo) &&
                       resolve(library, "curl_easy_perform", api.easy_perform) &&
                       resolve(library, "curl_easy_cleanup", api.easy_cleanup) &&
                       resolve(library, "curl_easy_strerror", api.easy_strerror) &&
                       resolve(library, "curl_slist_append", api.slist_append) &&
                       resolve(library, "curl_slist_free_all", api.slist_free_all);
    // The library stays loaded for the life of the process, whether it could be used or not.
    if (!bound) return tl::unexpected(std::string(kCurlLibrary) + " lacks a function of the easy interface");
    api.global_init(CURL_GLOBAL_DEFAULT);
    return api;
  }();
  return loaded;
}

// State shared between the request function and the callbacks, which receive it as their user
// pointer. It must stay at the same address until the transfer has ended.
struct Transfer {
  const HttpRequest* request{nullptr};
  const Curl* api{nullptr};
  CURL* curl{nullptr};
  HttpResponse response;
  // Starts when the transfer is set up, so time spent connecting counts towards the stall as well.
  Clock::time_point last_activity{Clock::now()};
  std::chrono::milliseconds stall{0};
  bool stalled{false};
  bool too_large{false};
  bool refused_status{false};
};

bool success_status(long status) { return status >= 200 && status < 300; }

size_t on_header(char*, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  // Curl takes any other count as a failure and ends the transfer.
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  t.last_activity = Clock::now();
  long status = 0;
  // The headers are complete before the first body piece arrives, so the status is already known
  // here.
  t.api->easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  if (!success_status(status)) {
    // The body of an error answer is neither kept nor reported as progress: the transfer ends.
    t.refused_status = true;
    return 0;
  }
  // Checked before the piece is stored, so the body never exceeds the limit; exactly max_bytes is
  // still accepted. This also covers answers that announce no size.
  if (t.response.body.size() + length > t.request->max_bytes) {
    t.too_large = true;
    return 0;
  }
  std::optional<std::uint64_t> total;
  // Curl reports -1 when the size is unknown; the total then stays empty and does not become a
  // huge unsigned number.
  curl_off_t announced = -1;
  if (t.api->easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0) {
    total = static_cast<std::uint64_t>(announced);
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  t.response.body.insert(t.response.body.end(), bytes, bytes + length);
  // The span points into curl's buffer and is valid only during this call; a callback that needs
  // the bytes later must copy them.
  if (t.request->on_body) t.request->on_body(std::span<const std::uint8_t>(bytes, length), total);
  return length;
}

// Curl calls this regularly even when nothing arrives, which is what lets a silent connection be
// noticed. A nonzero result ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (Clock::now() - t.last_activity > t.stall) {
    t.stalled = true;
    return 1;
  }
  return 0;
}

// The connection's socket, opened close-on-exec (curl opens its own without).
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // Close-on-exec is set as the socket is created, so a program started by another thread at that
  // moment cannot inherit it. A failed call returns -1, which curl reads as no socket.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

tl::expected<HttpResponse, UpdaterError> http_get(const HttpRequest& request, const Options& options,
                                                  const std::string& user_agent) {
  const auto& library = curl_library();
  if (!library) return tl::unexpected(UpdaterError{"the HTTP client could not be loaded: " + library.error()});
  const Curl& api = *library;
  CURL* curl = api.easy_init();
  if (curl == nullptr) return tl::unexpected(UpdaterError{"the HTTP client could not be created"});
  Transfer t;
  t.request = &request;
  t.api = &api;
  t.curl = curl;
  t.stall = options.limits.stall_timeout;

  // Curl keeps a pointer to this list and does not copy it, so it is freed only after the
  // transfer.
  curl_slist* headers = api.slist_append(nullptr, ("Accept: " + request.accept).c_str());
  char error_text[CURL_ERROR_SIZE] = {0};
  api.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
  // Keeps curl from using signals for its timeouts, which would affect the whole process and its
  // other threads.
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  api.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, but a hop to a scheme other than https fails the request.
  api.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) api.easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.limits.connect_timeout.count()));
  if (request.total_timeout)
    api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  // Lets curl refuse an announced size above the limit before the body is read; on_write enforces
  // the same limit on the bytes that arrive.
  api.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_write);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Progress reports are off by default, and without this line on_progress would not run and
  // stalls would go unnoticed.
  api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  api.easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  const CURLcode code = api.easy_perform(curl);
  long status = 0;
  // The status must be read before the cleanup below destroys the handle.
  api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  api.slist_free_all(headers);
  api.easy_cleanup(curl);

  const std::string limit = std::to_string(request.max_bytes);
  if (t.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return tl::unexpected(UpdaterError{request.url + ": the answer is larger than " + limit + " bytes"});
  }
  // Must precede the check of the code: on_write returned 0 to stop the body, so curl reports a
  // write error although the status is the real answer.
  if (t.refused_status) {
    t.response.status = status;
    t.response.body.clear();
    return std::move(t.response);
  }
  if (t.stalled) return tl::unexpected(UpdaterError{request.url + ": no data arrived for too long"});
  if (code != CURLE_OK) {
    // The buffer holds the more detailed message but may be empty, in which case the general text
    // for the code is used.
    std::string text = error_text[0] ? error_text : api.easy_strerror(code);
    return tl::unexpected(UpdaterError{request.url + ": " + text});
  }
  t.response.status = status;
  return std::move(t.response);
}

}  // namespace corvel::updater
