#pragma once

#include <string>

#include "common/result.h"

namespace tyvo {

// A response that arrived: its final status (after redirects) and, for a 2xx
// status only, the whole body.
struct HttpsResponse {
  long status = 0;
  std::string body;
};

struct HttpsError {
  enum class Kind {
    NoResponse,  // no status line arrived: DNS, connection, TLS, refused URL or protocol
    BodyRead,    // a 2xx response began but its body did not arrive whole
  };
  Kind kind;
  std::string message;  // curl's reason, for diagnostics
};

using HttpsResult = Result<HttpsResponse, HttpsError>;

// Bodies above this size are refused rather than held in memory.
inline constexpr size_t kMaxBodyBytes = size_t{256} << 20;

// One blocking GET over HTTPS, redirects included, with certificate and host
// name checks always on. A private CA is trusted the way curl tools do it:
// CURL_CA_BUNDLE, else SSL_CERT_FILE, names the CA bundle when set and not
// empty. Safe to call from any thread; proxies come from the usual variables.
HttpsResult https_get(const std::string& url);

}  // namespace tyvo
