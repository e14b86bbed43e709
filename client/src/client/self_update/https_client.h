// Blocking HTTPS requests on libcurl, for the self-update: HEAD, and GET with a limit on the
// body.
//
// Each call is one transfer with libcurl's defaults and these settings:
//   - https only: a URL with any other scheme fails before anything is sent, and a redirect to
//     another scheme is refused;
//   - the peer's certificate and name are checked against the system's trust store; when the
//     OpenSSL variables SSL_CERT_FILE or SSL_CERT_DIR are set, the file or directory they name
//     takes the place of the system's default file or directory;
//   - redirects are followed, at most kMaxRedirects of them;
//   - a status of 400 or above is a failure, and the body of such a response is not read;
//   - no time limits, no request headers of our own; proxies come from the environment
//     (https_proxy, no_proxy, ...) as libcurl reads them.
//
// Thread safety: the calls may run on any thread; the first one initialises libcurl, which must
// happen before other threads use libcurl or OpenSSL (start-up calls these on the main thread
// before the worker exists).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace lumbrake::client {

inline constexpr long kMaxRedirects = 10;

// The final response of a transfer, after any redirects.
struct HttpsResponse {
  long status = 0;
  // The response's header fields in the order received, as libcurl gives them (surrounding
  // white space removed). Values are raw bytes.
  std::vector<std::pair<std::string, std::string>> headers;
  // GET only: the whole body.
  std::vector<std::uint8_t> body;

  // The value of the first header named `name` (compared without regard to case), when there
  // is one and it is text: each byte a visible ASCII character, a space or a tab. A value with
  // any other byte is treated as absent.
  std::optional<std::string> header_text(std::string_view name) const;
};

// Where a transfer failed: before the final response's body (the request: URL, connection, TLS,
// redirects, status) or while reading that body (including a body over the limit).
enum class HttpsStage { kRequest, kBody };

struct HttpsError {
  HttpsStage stage;
  ErrorChain error;
};

template <typename T>
using HttpsResult = Result<T, HttpsError>;

// A HEAD request; the response has no body. Every failure has stage kRequest.
HttpsResult<HttpsResponse> https_head(const std::string& url);

// A GET request whose body is read whole into memory. A body larger than `body_limit` bytes
// fails at stage kBody: at once when the response announces a larger Content-Length, else as
// soon as the bytes received would pass the limit. No more than `body_limit` bytes of it are
// ever held.
HttpsResult<HttpsResponse> https_get(const std::string& url, std::size_t body_limit);

// True when every byte of `value` is a visible ASCII character (0x21 to 0x7e), a space or a tab.
bool is_header_text(std::string_view value);

}  // namespace lumbrake::client
