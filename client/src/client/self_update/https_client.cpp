#include "client/self_update/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

#include <fmt/format.h>

namespace lumbrake::client {

namespace {

// libcurl's global state, set up once, before the first transfer.
bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
  void operator()(char* text) const { curl_free(text); }
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

const char* non_empty_environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

HttpsError request_error(ErrorChain error) { return {HttpsStage::kRequest, std::move(error)}; }

// The URL must parse and name the https scheme; nothing is sent otherwise.
Status check_https_url(const std::string& url) {
  std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
  if (!parsed) return ErrorChain::message("out of memory");
  const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) {
    return ErrorChain::convert(fmt::format("invalid URL \"{}\"", url), {curl_url_strerror(code)});
  }
  char* scheme_text = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme_text, 0) != CURLUE_OK) {
    return ErrorChain::message(fmt::format("invalid URL \"{}\": it has no scheme", url));
  }
  const std::unique_ptr<char, CurlDeleter> scheme(scheme_text);
  if (std::string_view(scheme.get()) != "https") {
    return ErrorChain::message(fmt::format("not an https URL: \"{}\"", url));
  }
  return {};
}

// One transfer: the easy handle and what its callbacks learn along the way.
class Transfer {
 public:
  // `body_limit`: the most body bytes taken; nullopt for a HEAD request, which has no body.
  Transfer(CURL* curl, std::optional<std::size_t> body_limit)
      : curl_(curl), body_limit_(body_limit) {}

  // Set as CURLOPT_HEADERFUNCTION: called once per header line of every response, redirects
  // included, and with the empty line that ends each response's header block.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    return transfer->guarded(
        [&] { return transfer->header_line(std::string_view(data, size * count)); });
  }

  // Set as CURLOPT_WRITEFUNCTION: called with the final response's body, piece by piece.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    return transfer->guarded([&] { return transfer->body_piece(data, size * count); });
  }

  // The outcome of curl_easy_perform, `code`, as the error to report; `what` is the method and
  // the URL asked for.
  HttpsError error(CURLcode code, std::string_view what) const {
    if (out_of_memory_) {
      return {in_body_ ? HttpsStage::kBody : HttpsStage::kRequest,
              ErrorChain::message(fmt::format("{}: out of memory", what))};
    }
    if (refused_status_ != 0) {
      return request_error(ErrorChain::message(fmt::format(
          "{}: the server answered {} with status {}", what, effective_url(), refused_status_)));
    }
    const HttpsStage stage = in_body_ ? HttpsStage::kBody : HttpsStage::kRequest;
    if (announced_length_ > 0) {
      return {stage, ErrorChain::message(fmt::format(
                         "{}: the response announces a body of {} bytes, more than the limit of "
                         "{} bytes",
                         what, announced_length_, limit()))};
    }
    if (over_limit_) {
      return {stage,
              ErrorChain::message(fmt::format(
                  "{}: the response body is larger than the limit of {} bytes", what, limit()))};
    }
    std::vector<std::string> details;
    if (error_text_[0] != '\0') details.emplace_back(error_text_);
    return {stage, ErrorChain::convert(fmt::format("{} failed: {}", what, curl_easy_strerror(code)),
                                       std::move(details))};
  }

  char* error_buffer() { return error_text_; }
  std::vector<std::uint8_t> take_body() { return std::move(body_); }

 private:
  // Runs a callback's work; no exception may pass through libcurl, so a failed allocation ends
  // the transfer instead.
  template <typename Work>
  std::size_t guarded(Work work) {
    try {
      return work();
    } catch (const std::bad_alloc&) {
      out_of_memory_ = true;
      return 0;
    }
  }

  std::size_t limit() const { return body_limit_.value_or(0); }

  std::size_t header_line(std::string_view line) {
    if (line != "\r\n" && line != "\n") return line.size();
    // A response's header block has ended. A failing status ends the transfer before its body;
    // a successful one is the final response, whose body follows.
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) {
      refused_status_ = status;
      return 0;
    }
    if (status >= 200 && status < 300 && body_limit_) {
      in_body_ = true;
      curl_off_t length = -1;
      curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0 && static_cast<std::uint64_t>(length) > *body_limit_) {
        announced_length_ = length;
        return 0;
      }
      // The announced size is only a hint: the body may still end early or run on.
      if (length > 0) body_.reserve(static_cast<std::size_t>(length));
    }
    return line.size();
  }

  std::size_t body_piece(const char* data, std::size_t size) {
    in_body_ = true;
    if (size > limit() - body_.size()) {
      over_limit_ = true;
      return 0;
    }
    // Grow by doubling, but never past the limit.
    const std::size_t needed = body_.size() + size;
    if (needed > body_.capacity()) {
      body_.reserve(std::min(limit(), std::max(needed, 2 * body_.capacity())));
    }
    body_.insert(body_.end(), data, data + size);
    return size;
  }

  std::string effective_url() const {
    char* url = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &url);
    return url != nullptr ? url : "";
  }

  CURL* curl_;
  std::optional<std::size_t> body_limit_;
  bool in_body_ = false;
  bool out_of_memory_ = false;
  long refused_status_ = 0;
  curl_off_t announced_length_ = 0;
  bool over_limit_ = false;
  std::vector<std::uint8_t> body_;
  char error_text_[CURL_ERROR_SIZE] = {};
};

// The final response's header fields, without trailers and without those of interim (1xx),
// redirect or proxy responses.
std::vector<std::pair<std::string, std::string>> final_headers(CURL* curl) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (curl_header* h = nullptr;
       (h = curl_easy_nextheader(curl, CURLH_HEADER, -1, h)) != nullptr;) {
    headers.emplace_back(h->name, h->value);
  }
  return headers;
}

// A HEAD request when `body_limit` is nullopt, else a GET that takes at most that many body
// bytes.
HttpsResult<HttpsResponse> transfer(const std::string& url, std::optional<std::size_t> body_limit) {
  const bool head = !body_limit.has_value();
  const std::string what = fmt::format("{} {}", head ? "HEAD" : "GET", url);
  if (Status checked = check_https_url(url); !checked) {
    return request_error(std::move(checked).error());
  }
  if (!curl_ready()) return request_error(ErrorChain::message("libcurl could not be initialised"));
  const std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return request_error(ErrorChain::message("libcurl could not make a handle"));
  CURL* curl = handle.get();
  Transfer state(curl, body_limit);

  CURLcode code = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* file = non_empty_environment("SSL_CERT_FILE")) set(CURLOPT_CAINFO, file);
  if (const char* dir = non_empty_environment("SSL_CERT_DIR")) set(CURLOPT_CAPATH, dir);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);  // a proxy's answer is not a response of ours
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_NOBODY, head ? 1L : 0L);
  set(CURLOPT_ERRORBUFFER, state.error_buffer());
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, &state);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, &state);
  if (code != CURLE_OK) {
    return request_error(ErrorChain::convert(fmt::format("{}: libcurl refused a setting", what),
                                             {curl_easy_strerror(code)}));
  }

  code = curl_easy_perform(curl);
  if (code != CURLE_OK) return state.error(code, what);

  HttpsResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.headers = final_headers(curl);
  response.body = state.take_body();
  return response;
}

}  // namespace

bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return c == ' ' || c == '\t' || (c >= '\x21' && c <= '\x7e'); });
}

std::optional<std::string> HttpsResponse::header_text(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (equal_ignoring_case(field, name)) {
      if (!is_header_text(value)) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

HttpsResult<HttpsResponse> https_head(const std::string& url) {
  return transfer(url, std::nullopt);
}

HttpsResult<HttpsResponse> https_get(const std::string& url, std::size_t body_limit) {
  return transfer(url, body_limit);
}

}  // namespace lumbrake::client
