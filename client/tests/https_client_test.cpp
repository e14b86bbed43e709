// The HTTPS layer of the self-update against https_test_server.py on loopback, trusted through
// SSL_CERT_FILE (or SSL_CERT_DIR) set in this process.
#include "client/self_update/https_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "case_name.h"
#include "https_test_server.h"

namespace lumbrake::client {
namespace {

using test_support::HttpsTestServer;
using test_support::redirect;
using test_support::Route;
using test_support::TempDir;
using test_support::TestAuthority;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets an environment variable for the life of the object, and restores the old value after.
class ScopedEnvironment {
 public:
  // `name` is kept as a bare pointer, so it must outlive the object; the callers here pass string
  // literals. A `value` of nullopt removes the variable for the object's life.
  ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before set() runs, because setenv may invalidate the
    // pointer that getenv returned. A variable that was not set leaves old_ as nullopt, so the
    // destructor unsets it rather than leaving it empty.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  // Objects for the same variable must end in the reverse order of their creation, as scopes do: a
  // test's own SSL_CERT_FILE goes back to the fixture's value, and the fixture's to the one from
  // outside.
  ~ScopedEnvironment() { set(old_); }
  // A copy would restore the variable a second time, possibly over a newer value.
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void set(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

  const char* name_;
  std::optional<std::string> old_;
};

// Members are built from top to bottom and destroyed in reverse, so the server is already running
// before the environment changes, and stops only after the old environment is back.
class HttpsClientTest : public ::testing::Test {
 protected:
  HttpsTestServer server_;
  ScopedEnvironment cert_file_{"SSL_CERT_FILE", TestAuthority::get().ca_file().string()};
  // Unset, so that certificates named by the surrounding environment cannot add to the one
  // authority the tests trust.
  ScopedEnvironment cert_dir_{"SSL_CERT_DIR", std::nullopt};
  // libcurl takes its proxy from these variables, and a proxy set outside would come between the
  // client and the loopback server.
  ScopedEnvironment https_proxy_{"https_proxy", std::nullopt};
  ScopedEnvironment all_proxy_{"ALL_PROXY", std::nullopt};
};

// The byte at `offset` of a body that the server makes up from its repeating pattern.
std::uint8_t pattern_byte(std::size_t offset) { return static_cast<std::uint8_t>(offset % 256); }

// The body is the server's pattern from its first byte to its last.
void expect_pattern(const std::vector<std::uint8_t>& body) {
  // Checks content but not length: an empty or shortened body passes, so callers compare the size
  // themselves.
  for (std::size_t i = 0; i < body.size(); ++i) {
    // ASSERT stops at the first wrong byte, which avoids thousands of messages, but it leaves only
    // this helper and the calling test goes on.
    ASSERT_EQ(body[i], pattern_byte(i)) << "at offset " << i;
  }
}

std::string error_text(const HttpsError& e) { return e.error.to_string(); }

TEST_F(HttpsClientTest, HeadReadsTheFinalResponsesHeadersWithoutRegardToCase) {
  // Both responses carry an ETag, so a client that mixed the redirect's headers with the final
  // ones could show the wrong one. The final names are oddly cased and are looked up below in
  // other spellings.
  server_.set_routes({
      Route{.path = "/hop",
            .status = 301,
            .headers = {{"Location", "/build"}, {"ETag", "\"from the redirect\""}}},
      Route{.path = "/build",
            .headers = {{"eTaG", "\"5f2b-61a8\""},
                        {"LAST-modified", "Tue, 15 Dec 2026 02:47:00 GMT"}},
            .body_size = 24363},
  });
  const HttpsResult<HttpsResponse> r = https_head(server_.url("/hop"));
  ASSERT_TRUE(r.has_value()) << error_text(r.error());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header_text("etag"), "\"5f2b-61a8\"");
  // The length describes the 24363 bytes that a GET would bring; the body of this HEAD stays
  // empty.
  EXPECT_EQ(r->header_text("Content-Length"), "24363");
  EXPECT_EQ(r->header_text("last-modified"), "Tue, 15 Dec 2026 02:47:00 GMT");
  EXPECT_EQ(r->header_text("location"), std::nullopt);
  EXPECT_TRUE(r->body.empty());

  const std::vector<test_support::RecordedRequest> requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "HEAD /hop");
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "HEAD /build");
  // No request headers of our own: only what libcurl always sends.
  EXPECT_THAT(requests[1].headers,
              ElementsAre("host: " + server_.https_authority(), "accept: */*"));
}

// HEAD reads no body, so no size is too large for it.
TEST_F(HttpsClientTest, HeadTakesAnyAnnouncedLength) {
  // The length is 2^63 - 1, the largest signed 64-bit value. It is written as an ordinary header
  // with send_length off, so it does not depend on a body_size.
  server_.set_routes({Route{.path = "/build",
                            .headers = {{"Content-Length", "9223372036854775807"}},
                            .send_length = false}});
  const HttpsResult<HttpsResponse> r = https_head(server_.url("/build"));
  ASSERT_TRUE(r.has_value()) << error_text(r.error());
  EXPECT_EQ(r->header_text("content-length"), "9223372036854775807");
}

TEST_F(HttpsClientTest, GetReadsTheWholeBodyAfterRedirects) {
  // The limit passed below equals the body's size, so the body must fit exactly. Its 300000 bytes
  // are 1171 full turns of the 256-byte pattern and 224 bytes more, so lost or shifted blocks show
  // unless they are a multiple of 256.
  server_.set_routes({redirect("/a", "/b"), redirect("/b", "/c"),
                      Route{.path = "/c", .headers = {{"ETag", "\"c\""}}, .body_size = 300000}});
  const HttpsResult<HttpsResponse> r = https_get(server_.url("/a"), 300000);
  ASSERT_TRUE(r.has_value()) << error_text(r.error());
  EXPECT_EQ(r->header_text("etag"), "\"c\"");
  EXPECT_EQ(r->body.size(), 300000u);
  expect_pattern(r->body);
  // One GET for each hop and nothing else: the client sends no HEAD of its own first.
  EXPECT_THAT(server_.request_lines(), ElementsAre("GET /a", "GET /b", "GET /c"));
}

// A chain of `hops` redirects: /0 -> /1 -> ... -> /<hops>, which answers.
std::vector<Route> redirect_chain(int hops) {
  // For 10 hops this makes 11 routes: /0 to /9 redirect and /10 answers with the ETag that proves
  // the end was reached.
  std::vector<Route> routes;
  for (int i = 0; i < hops; ++i) {
    routes.push_back(redirect("/" + std::to_string(i), "/" + std::to_string(i + 1)));
  }
  routes.push_back(Route{.path = "/" + std::to_string(hops), .headers = {{"ETag", "\"end\""}}});
  return routes;
}

TEST_F(HttpsClientTest, TenRedirectsAreFollowedAndElevenFail) {
  server_.set_routes(redirect_chain(10));
  const HttpsResult<HttpsResponse> ten = https_head(server_.url("/0"));
  ASSERT_TRUE(ten.has_value()) << error_text(ten.error());
  EXPECT_EQ(ten->header_text("etag"), "\"end\"");
  EXPECT_EQ(server_.requests().size(), 11u);

  // New routes replace the old ones, but the request log keeps growing, so the count below
  // includes the first chain's 11 requests.
  server_.set_routes(redirect_chain(11));
  const HttpsResult<HttpsResponse> eleven = https_head(server_.url("/0"));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().stage, HttpsStage::kRequest);
  EXPECT_THAT(error_text(eleven.error()), HasSubstr("Maximum (10) redirects followed"));
  EXPECT_EQ(server_.requests().size(), 11u + 11u);  // the eleventh redirect is not followed
}

// `head` chooses between https_head and https_get. With no routes at all, the server is expected
// to answer 404.
struct StatusCase {
  std::string name;
  bool head;
  std::vector<Route> routes;
  std::string status_text;
};

// HttpsClientTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HttpsStatusTest : public HttpsClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(HttpsStatusTest, StatusFrom400UpIsARequestFailure) {
  server_.set_routes(GetParam().routes);
  const std::string url = server_.url("/build");
  // The limit of 1000 is well above the largest body in these cases, 10 bytes, so a failure comes
  // from the status and not from the size.
  const HttpsResult<HttpsResponse> r = GetParam().head ? https_head(url) : https_get(url, 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, HttpsStage::kRequest);
  EXPECT_THAT(error_text(r.error()), HasSubstr(GetParam().status_text));
}

// GetRefusedAfterHeadAccepted keeps the default status 200 and sets 403 for GET alone.
// RedirectToNotFound expects the error to name /gone, where the redirect led, and not the URL that
// was asked for.
INSTANTIATE_TEST_SUITE_P(
    Statuses, HttpsStatusTest,
    ::testing::Values(
        StatusCase{"HeadNotFound", true, {}, "with status 404"},
        StatusCase{"GetNotFound", false, {}, "with status 404"},
        StatusCase{
            "HeadServerError", true, {Route{.path = "/build", .status = 500}}, "with status 500"},
        StatusCase{
            "Unauthorized", false, {Route{.path = "/build", .status = 401}}, "with status 401"},
        StatusCase{"GetRefusedAfterHeadAccepted",
                   false,
                   {Route{.path = "/build", .get_status = 403, .body_size = 10}},
                   "with status 403"},
        StatusCase{
            "RedirectToNotFound", true, {redirect("/build", "/gone")}, "/gone with status 404"}),
    test_support::CaseName());

TEST_F(HttpsClientTest, UrlsThatAreNotHttpsSendNothing) {
  server_.set_routes({Route{.path = "/build"}});
  const std::string plain_host = server_.plain_url("").substr(std::string("http://").size());
  // The http URL points at a live port with a matching route, so a client that let it through
  // would get an answer and leave a request in the log. The literals are wrapped in std::string
  // because all elements of the list must have one type.
  for (const std::string& url : {server_.plain_url("/build"), "ftp://" + plain_host + "/build",
                                 plain_host + "/build", std::string("not a URL"), std::string()}) {
    SCOPED_TRACE(url);
    const HttpsResult<HttpsResponse> r = https_head(url);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, HttpsStage::kRequest);
    EXPECT_THAT(error_text(r.error()),
                ::testing::AnyOf(HasSubstr("not an https URL"), HasSubstr("invalid URL")));
  }
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsClientTest, RedirectToPlainHttpIsRefused) {
  // The target exists on the plain port, so following the redirect would succeed; only a refusal
  // of the protocol makes this fail.
  server_.set_routes({redirect("/start", server_.plain_url("/build")), Route{.path = "/build"}});
  const HttpsResult<HttpsResponse> r = https_head(server_.url("/start"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, HttpsStage::kRequest);
  EXPECT_THAT(error_text(r.error()), HasSubstr("Protocol \"http\" not supported"));
  EXPECT_THAT(server_.request_lines(), ElementsAre("HEAD /start"));  // the plain port heard nothing
}

TEST_F(HttpsClientTest, CertificateFromAnotherAuthorityIsRefused) {
  server_.set_routes({Route{.path = "/build"}});
  // Hides the fixture's value until the end of this test. The server still shows a certificate
  // signed by the first authority, which is now not trusted.
  ScopedEnvironment other("SSL_CERT_FILE", TestAuthority::get().other_ca_file().string());
  const HttpsResult<HttpsResponse> r = https_head(server_.url("/build"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, HttpsStage::kRequest);
  EXPECT_THAT(error_text(r.error()), HasSubstr("certificate"));
  // The handshake fails before any HTTP request is sent, so the log stays empty.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(HttpsClientTest, CertificateDirectoryFromSslCertDirIsTrusted) {
  server_.set_routes({Route{.path = "/build"}});
  TempDir certs;
  std::filesystem::copy_file(TestAuthority::get().ca_file(), certs / "ca.pem");
  // OpenSSL looks up authorities in a directory by file names made from a hash of the subject.
  // `rehash` creates those names; ca.pem by itself would not be found.
  const test_support::ProcessResult rehash =
      test_support::run_process(OPENSSL_PROGRAM, {"openssl", "rehash", certs.path().string()}, {});
  ASSERT_EQ(rehash.exit_status, 0) << rehash.err;

  // The file names the wrong authority, so trust can come only from the directory. Both variables
  // are restored before `certs` is deleted, since it was declared first.
  ScopedEnvironment other("SSL_CERT_FILE", TestAuthority::get().other_ca_file().string());
  ScopedEnvironment dir("SSL_CERT_DIR", certs.path().string());
  const HttpsResult<HttpsResponse> r = https_head(server_.url("/build"));
  EXPECT_TRUE(r.has_value()) << error_text(r.error());
}

struct BodyCase {
  std::string name;
  Route route;
  std::optional<std::string> failure;  // a part of the error; nullopt: the body is read whole
};

class HttpsBodyLimitTest : public HttpsClientTest,
                           public ::testing::WithParamInterface<BodyCase> {};

constexpr std::size_t kTestLimit = 100000;

TEST_P(HttpsBodyLimitTest, BodyIsReadUpToTheLimit) {
  const Route& route = GetParam().route;
  server_.set_routes({route});
  const HttpsResult<HttpsResponse> r = https_get(server_.url("/build"), kTestLimit);
  if (!GetParam().failure) {
    ASSERT_TRUE(r.has_value()) << error_text(r.error());
    // Each case without a `failure` must set body_size, which is dereferenced here.
    EXPECT_EQ(r->body.size(), *route.body_size);
    expect_pattern(r->body);
    return;
  }
  ASSERT_FALSE(r.has_value());
  // kBody sets these failures apart from refused statuses, redirects and certificates, which are
  // reported as kRequest.
  EXPECT_EQ(r.error().stage, HttpsStage::kBody);
  EXPECT_THAT(error_text(r.error()), HasSubstr(*GetParam().failure));
}

// A body of 100001 bytes is refused in two ways: by its announced length, or, when none is sent,
// once the data read passes the limit. CutShort stays far below the limit but ends after 1000 of
// 5000 announced bytes, which libcurl reports.
INSTANTIATE_TEST_SUITE_P(
    Bodies, HttpsBodyLimitTest,
    ::testing::Values(
        BodyCase{"AtTheLimit", Route{.path = "/build", .body_size = kTestLimit}, std::nullopt},
        BodyCase{"AtTheLimitWithoutLength",
                 Route{.path = "/build", .body_size = kTestLimit, .send_length = false},
                 std::nullopt},
        BodyCase{"Empty", Route{.path = "/build", .body_size = 0}, std::nullopt},
        BodyCase{"OneOverAnnounced", Route{.path = "/build", .body_size = kTestLimit + 1},
                 "announces a body of 100001 bytes, more than the limit of 100000 bytes"},
        BodyCase{"OneOverWithoutLength",
                 Route{.path = "/build", .body_size = kTestLimit + 1, .send_length = false},
                 "larger than the limit of 100000 bytes"},
        BodyCase{"CutShort", Route{.path = "/build", .body_size = 5000, .truncate_to = 1000},
                 "Transferred a partial file"}),
    test_support::CaseName());

struct HeaderTextCase {
  std::string name;
  std::string value;
  bool is_text;
};

class HeaderTextTest : public HttpsClientTest,
                       public ::testing::WithParamInterface<HeaderTextCase> {};

// Each value is checked twice: directly by is_header_text, and through a real response, where a
// bad value must read as absent without failing the request.
TEST_P(HeaderTextTest, ValueThatIsNotTextCountsAsAbsent) {
  EXPECT_EQ(is_header_text(GetParam().value), GetParam().is_text);

  server_.set_routes({Route{.path = "/build", .headers = {{"ETag", GetParam().value}}}});
  const HttpsResult<HttpsResponse> r = https_head(server_.url("/build"));
  ASSERT_TRUE(r.has_value()) << error_text(r.error());
  EXPECT_EQ(r->header_text("etag"),
            GetParam().is_text ? std::optional<std::string>(GetParam().value) : std::nullopt);
  EXPECT_EQ(r->header_text("content-length"), "0");  // the other headers are still read
}

// '!' and '~' are the first and last visible ASCII characters. Tab is accepted inside a value
// although it is a control character, while 0x01, 0x7f and bytes from 0x80 up are not, even as
// valid UTF-8. The 'z' also ends the hex escape before it, as it is no hex digit.
INSTANTIATE_TEST_SUITE_P(Values, HeaderTextTest,
                         ::testing::Values(HeaderTextCase{"Quoted", "W/\"5f2b-61a8\"", true},
                                           HeaderTextCase{"SpacesAndTabInside", "a b\tc", true},
                                           HeaderTextCase{"AllVisibleAscii", "!~09AZaz", true},
                                           HeaderTextCase{"Latin1Byte", "caf\xe9", false},
                                           HeaderTextCase{"Utf8Letter", "caf\xc3\xa9", false},
                                           HeaderTextCase{"ControlByte", "a\x01z", false},
                                           HeaderTextCase{"Delete", "a\x7fz", false}),
                         test_support::CaseName());

// Empty counts as text, so an empty header value is not treated like an unreadable one; this needs
// no server.
TEST(HeaderTextCheckTest, EmptyValueIsText) { EXPECT_TRUE(is_header_text("")); }

}  // namespace
}  // namespace lumbrake::client
