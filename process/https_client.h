#pragma once

#include <chrono>
#include <functional>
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

// How long one GET may take. The defaults suit firmware files (1-10 MB):
// the caller waits with the interpreter lock held, Ctrl-C included, so a
// repository that stalls or trickles must fail in bounded time.
struct HttpsLimits {
  // Name lookup, TCP, proxy and TLS handshake.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // The whole transfer, connection and redirects included. 10 MB lands within
  // it at 85 kB/s (0.7 Mbit/s); a lab network behind a slow proxy passes
  // several Mbit/s.
  std::chrono::milliseconds deadline{std::chrono::minutes(2)};
  // Slower than this on average over the window is a stall or a trickle: at
  // that rate not even 2 MB would land before the deadline, so waiting for
  // it only blocks the start longer. The window leaves a proxy that holds the
  // file back to scan it half a minute before the first byte. 0 turns the
  // check off.
  long min_bytes_per_second = 16 * 1024;
  std::chrono::seconds min_rate_window{30};
  // Asked as the transfer goes (at least once a second, and as data comes);
  // true ends it at once, as a limit that ran out does. For the caller's
  // interrupt (Ctrl-C).
  std::function<bool()> interrupted;
};

// One blocking GET over HTTPS, redirects included, with certificate and host
// name checks always on. A private CA is trusted the way curl tools do it:
// CURL_CA_BUNDLE, else SSL_CERT_FILE, names the CA bundle when set and not
// empty. Safe to call from any thread; proxies come from the usual variables.
// A limit that runs out is a NoResponse before the status line arrived, a
// BodyRead after it.
HttpsResult https_get(const std::string& url, const HttpsLimits& limits = {});

}  // namespace tyvo
