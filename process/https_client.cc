#include "process/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>

#include "common/environment.h"

namespace tyvo {
namespace {

constexpr long kMaxRedirects = 5;

// Once per process, before any handle exists. The matching cleanup is never
// called: other threads may still hold handles when the process ends.
CURLcode global_init_status() {
  static std::once_flag once;
  static CURLcode status = CURLE_OK;
  std::call_once(once, [] { status = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return status;
}

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct Transfer {
  CURL* handle = nullptr;
  std::string body;
};

bool is_success(long status) { return status >= 200 && status <= 299; }

// Called by curl from inside curl_easy_perform; returning fewer bytes than
// offered aborts the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 && status <= 399) return bytes;  // body of a redirect being followed
  if (!is_success(status)) return 0;                 // the status decides; its page is of no use
  if (bytes > kMaxBodyBytes - transfer.body.size()) return 0;
  try {
    transfer.body.append(data, bytes);
  } catch (...) {
    return 0;  // out of memory must not unwind through curl
  }
  return bytes;
}

std::optional<std::string> ca_bundle() {
  for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    auto value = environment_variable(variable);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

long milliseconds_at_least_one(std::chrono::milliseconds duration) {
  return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(duration.count(), 1, LONG_MAX));
}

// Called by curl, a C library: nothing may be thrown through it.
int on_progress(void* interrupted, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  try {
    return (*static_cast<const std::function<bool()>*>(interrupted))() ? 1 : 0;
  } catch (...) {
    return 1;
  }
}

std::string reason(CURLcode code, const char* detail) {
  return *detail != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
}

}  // namespace

HttpsResult https_get(const std::string& url, const HttpsLimits& limits) {
  const CURLcode init = global_init_status();
  if (init != CURLE_OK) return Err(HttpsError{HttpsError::Kind::NoResponse, curl_easy_strerror(init)});

  EasyHandle easy(curl_easy_init());
  if (!easy) return Err(HttpsError{HttpsError::Kind::NoResponse, "cannot create a transfer handle"});
  CURL* handle = easy.get();

  Transfer transfer;
  transfer.handle = handle;
  char detail[CURL_ERROR_SIZE] = {};
  const std::optional<std::string> ca_file = ca_bundle();

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  // Signals cannot time out name lookups safely in a multi-threaded host.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
#else
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTPS));
#endif
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file->c_str());
  // curl reads 0 ms as no limit: a zero limit becomes the shortest one instead.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, milliseconds_at_least_one(limits.connect_timeout));
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, milliseconds_at_least_one(limits.deadline));
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, limits.min_bytes_per_second);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.min_rate_window.count()));
  // Refuses an announced oversize body before any of it arrives; on_body
  // enforces the same cap when no length is announced.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodyBytes));
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "tyvo_suite");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  if (limits.interrupted) {
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &limits.interrupted);
  }

  const CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

  // The status decides before the transfer's outcome: a refused error page is
  // still an answer from the server.
  if (status == 0) return Err(HttpsError{HttpsError::Kind::NoResponse, reason(code, detail)});
  if (!is_success(status)) return HttpsResponse{status, {}};
  if (code != CURLE_OK) return Err(HttpsError{HttpsError::Kind::BodyRead, reason(code, detail)});
  return HttpsResponse{status, std::move(transfer.body)};
}

}  // namespace tyvo
