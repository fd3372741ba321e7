// The HTTP client's checks and failure paths that need no answering server. The wire-level
// behaviour (bytes sent, responses read) is tested against a local server in
// tests/knowledge_http_test.cc.
#include "velko/base/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velko::base {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A socket on 127.0.0.1 with a free port. listen() makes the kernel complete connections
// that are never accepted, so a request to it waits for an answer that never comes.
class LocalSocket {
 public:
  explicit LocalSocket(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (listening && ::listen(fd_, 8) != 0)) {
      ADD_FAILURE() << "could not bind a local socket";
    }
    port_ = ntohs(address.sin_port);
  }
  ~LocalSocket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(HttpRequest, ASilentServerEndsInTimeoutErrorWithoutTheToken) {
  LocalSocket silent(/*listening=*/true);
  HttpRequest request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/api/x?access_token=q-secret";
  request.headers = {{"Authorization", "Bearer tok-visible-nowhere"}};
  request.body = "{}";
  request.timeout_seconds = 0.2;
  try {
    http_request(request);
    ADD_FAILURE() << "no TimeoutError";
  } catch (const TimeoutError& error) {
    std::string text = error.what();
    EXPECT_THAT(text, HasSubstr("timed out after 0.2 seconds"));
    EXPECT_THAT(text, HasSubstr("POST http://127.0.0.1:" + std::to_string(silent.port()) + "/api/x"));
    EXPECT_THAT(text, Not(HasSubstr("tok-visible-nowhere")));
    EXPECT_THAT(text, Not(HasSubstr("q-secret")));
  }
}

TEST(HttpRequest, AnUnreachableServerIsAConnectErrorWithoutCredentials) {
  LocalSocket released(/*listening=*/false);
  int port = released.port();
  released.close();  // nothing listens there any more
  HttpRequest request;
  request.url = "http://user:pa55word@127.0.0.1:" + std::to_string(port) + "/x?key=k3y";
  request.headers = {{"Authorization", "Bearer tok-visible-nowhere"}};
  try {
    http_request(request);
    ADD_FAILURE() << "no ConnectError";
  } catch (const ConnectError& error) {
    std::string text = error.what();
    EXPECT_THAT(text, HasSubstr("Connection failed"));
    for (const char* secret : {"pa55word", "k3y", "tok-visible-nowhere", "user:"}) {
      EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
    EXPECT_STREQ(error.kind(), "ConnectError");
  }
}

TEST(HttpRequest, RefusesUnsafeInputBeforeSendingAnything) {
  auto request_with = [](auto change) {
    HttpRequest request;
    request.url = "http://127.0.0.1:9/ok";
    change(request);
    return request;
  };
  struct Case {
    std::string name;
    HttpRequest request;
    std::string message_part;
  };
  const Case cases[] = {
      {"file scheme", request_with([](HttpRequest& r) { r.url = "file:///etc/passwd"; }), "Unsupported URL scheme"},
      {"no host", request_with([](HttpRequest& r) { r.url = "http://"; }), "Invalid URL"},
      {"empty url", request_with([](HttpRequest& r) { r.url = ""; }), "Invalid URL"},
      {"space in url", request_with([](HttpRequest& r) { r.url = "http://127.0.0.1:9/a b"; }), "white space"},
      {"header injection", request_with([](HttpRequest& r) {
         r.headers = {{"Authorization", "Bearer abc\r\nX-Evil: 1"}};
       }),
       "Invalid value for HTTP header 'Authorization'"},
      {"bad header name", request_with([](HttpRequest& r) {
         r.headers = {{"Bad Name", "v"}};
       }),
       "header name"},
      {"bad method", request_with([](HttpRequest& r) { r.method = "PO ST"; }), "Invalid HTTP method"},
      {"zero time-out", request_with([](HttpRequest& r) { r.timeout_seconds = 0; }), "time-out"},
      {"negative time-out", request_with([](HttpRequest& r) { r.timeout_seconds = -1; }), "time-out"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    try {
      http_request(item.request);
      ADD_FAILURE() << "no ValueError";
    } catch (const ValueError& error) {
      EXPECT_THAT(error.what(), HasSubstr(item.message_part));
      EXPECT_THAT(error.what(), Not(HasSubstr("Bearer abc")));
    }
  }
}

TEST(RaiseForStatus, OnlyStatusesFromFourHundredUpAreErrors) {
  struct Case {
    long status;
    std::string reason;
    std::string message;  // empty: no error
  };
  const Case cases[] = {
      {200, "OK", ""},
      {204, "No Content", ""},
      {302, "Found", ""},
      {399, "", ""},
      {400, "Bad Request", "Client error '400 Bad Request' for url 'https://h/p'"},
      {418, "", "Client error '418' for url 'https://h/p'"},
      {499, "Custom", "Client error '499 Custom' for url 'https://h/p'"},
      {500, "Internal Server Error", "Server error '500 Internal Server Error' for url 'https://h/p'"},
      {503, "Service Unavailable", "Server error '503 Service Unavailable' for url 'https://h/p'"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.status);
    HttpResponse response;
    response.status = item.status;
    response.reason = item.reason;
    response.url = "https://h/p";
    response.body = "details";
    if (item.message.empty()) {
      EXPECT_NO_THROW(raise_for_status(response));
      continue;
    }
    try {
      raise_for_status(response);
      ADD_FAILURE() << "no HTTPStatusError";
    } catch (const HTTPStatusError& error) {
      EXPECT_EQ(std::string(error.what()), item.message);
      EXPECT_EQ(error.response().status, item.status);
      EXPECT_EQ(error.response().body, "details");
    }
  }
}

TEST(SafeUrl, DropsUserInformationQueryAndFragment) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://user:pw@host.example:8443/a/b?token=x#frag", "https://host.example:8443/a/b"},
      {"http://127.0.0.1:80", "http://127.0.0.1:80"},
      {"http://h?q=1", "http://h"},
      {"https://tok@h/p", "https://h/p"},
      {"https://h/p@q", "https://h/p@q"},
      {"not a url?secret=1", "not a url"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(safe_url(input), expected) << input;
}

TEST(HttpResponse, HeaderLookupIgnoresCaseAndTakesTheFirst) {
  HttpResponse response;
  response.headers = {{"Set-Cookie", "a=1"}, {"set-cookie", "b=2"}, {"Content-Type", "text/plain"}};
  EXPECT_EQ(response.header("SET-COOKIE"), "a=1");
  EXPECT_EQ(response.header("content-type"), "text/plain");
  EXPECT_EQ(response.header("X-Missing"), std::nullopt);
}

}  // namespace
}  // namespace velko::base
