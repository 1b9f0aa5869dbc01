// Accept-failure policy, listen errors as they will be printed, and the date and response text.
#include "http/server.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "http/date.h"
#include "http/response.h"

namespace {

using namespace std::chrono_literals;

// A server needs a handler to be constructed, but the tests here go no further than Listen, so
// this one never has to answer.
class no_handler final : public http::handler {
 public:
  void ServeHTTP(http::response_writer&, const http::request&) const override {}
};

// Errors that concern a single connection or a passing condition are retried at once. Shortages
// such as EMFILE need a pause, since the waiting connection stays queued and an immediate retry
// would spin. EBADF, EINVAL and ENOTSOCK mean the listening socket itself is unusable, so retrying
// cannot help.
TEST(server, ClassifiesAcceptErrors) {
  struct {
    int err;
    http::accept_action want;
  } cases[] = {
      {EINTR, http::accept_action::retry},
      {ECONNABORTED, http::accept_action::retry},
      {EAGAIN, http::accept_action::retry},
      {EPROTO, http::accept_action::retry},
      {ETIMEDOUT, http::accept_action::retry},
      {EMFILE, http::accept_action::backoff},
      {ENFILE, http::accept_action::backoff},
      {ENOBUFS, http::accept_action::backoff},
      {ENOMEM, http::accept_action::backoff},
      {ENOSR, http::accept_action::backoff},
      // Refused by a security hook, or old kernels' word for an unusable new connection: never
      // the end of the service, and never a retry without a pause.
      {EPERM, http::accept_action::backoff},
      {ESOCKTNOSUPPORT, http::accept_action::backoff},
      {EPROTONOSUPPORT, http::accept_action::backoff},
      {EBADF, http::accept_action::fail},
      {EINVAL, http::accept_action::fail},
      {ENOTSOCK, http::accept_action::fail},
  };
  for (auto c : cases) EXPECT_EQ(http::ClassifyAcceptError(c.err), c.want) << c.err;
}

TEST(server, BackoffDoublesFromFiveMillisecondsUpToOneSecond) {
  std::chrono::milliseconds p(0);
  std::vector<long> seen;
  // NextBackoff takes the previous pause and returns the next, so the caller holds the state and
  // each result is fed back in. After 640 the doubled value, 1280, is cut to 1000 and stays there.
  for (int i = 0; i < 10; ++i) seen.push_back((p = http::NextBackoff(p)).count());
  EXPECT_EQ(seen, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  EXPECT_EQ(http::NextBackoff(0ms), 5ms);  // after a success the pause starts over
}

TEST(server, ListenErrorNamesAddressCallAndReason) {
  no_handler h;
  // Port 0 lets the system choose a free port, so the test does not depend on a fixed one being
  // available.
  http::server first("localhost:0", h);
  http::net_error err;
  ASSERT_TRUE(first.Listen(err)) << err.Text();
  // rfind with position 0 can match only at the start, which makes this a prefix test; the port
  // after the colon varies from run to run.
  ASSERT_EQ(first.address().rfind("127.0.0.1:", 0), 0u) << first.address();

  // After Listen, address() gives the port actually bound, so the second server asks for one that
  // is in use. The first must stay alive until then to keep holding it.
  http::server second(first.address(), h);
  ASSERT_FALSE(second.Listen(err));
  EXPECT_EQ(err.Text(), "listen tcp " + first.address() + ": bind: Address already in use");
}

TEST(server, UnresolvableHostIsAListenError) {
  no_handler h;
  // The .invalid top-level domain is reserved and never resolves, so the lookup fails before there
  // is an address to bind.
  http::server s("no-such-host.invalid:8000", h);
  http::net_error err;
  ASSERT_FALSE(s.Listen(err));
  // Only the prefix is compared because the reason that follows comes from the resolver and
  // differs between systems.
  EXPECT_EQ(err.Text().rfind("listen tcp: lookup no-such-host.invalid: ", 0), 0u) << err.Text();
}

// The rows include a leap day in a century year divisible by 400, and 4102444799, which exceeds a
// signed 32-bit time_t.
TEST(date, ImfFixdate) {
  struct {
    std::time_t t;
    const char* text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"},
  };
  // One cache serves all the rows, so text left over from an earlier Set would show up as a
  // mismatch.
  http::date_cache d;
  for (auto c : cases) {
    d.Set(c.t);
    EXPECT_EQ(d.Text(), c.text);
  }
}

TEST(response, HeadText) {
  std::string out;
  http::response_head h;
  h.minor = 0;
  h.content_type = "text/plain; charset=utf-8";
  h.content_length = 27;
  h.connection = http::connection_header::keep_alive;
  // The head is appended to whatever the string holds; it starts empty here, so the comparison
  // covers the complete output.
  http::AppendHead(out, h, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(out,
            "HTTP/1.0 200 OK\r\nContent-Length: 27\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nConnection: keep-alive\r\n\r\n");
}

TEST(response, ErrorAnswersCarryStatusBodyAndClose) {
  struct {
    http::parse_error e;
    const char* status_line;
    const char* body;
  } cases[] = {
      {http::parse_error::bare_lf, "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {http::parse_error::uri_too_long, "HTTP/1.1 414 URI Too Long", "414 URI Too Long\n"},
      {http::parse_error::header_too_large, "HTTP/1.1 431 Request Header Fields Too Large",
       "431 Request Header Fields Too Large\n"},
      {http::parse_error::connect_not_supported, "HTTP/1.1 501 Not Implemented",
       "501 Not Implemented\n"},
      {http::parse_error::version_not_supported, "HTTP/1.1 505 HTTP Version Not Supported",
       "505 HTTP Version Not Supported\n"},
      {http::parse_error::unsupported_expectation, "HTTP/1.1 417 Expectation Failed",
       "417 Expectation Failed\n"},
  };
  for (auto c : cases) {
    std::string out;
    http::AppendError(out, c.e, "Sun, 06 Nov 1994 08:49:37 GMT");
    std::string body(c.body);
    // The expected text ends with the body straight after the blank line, so a missing newline or
    // any extra byte fails the row.
    EXPECT_EQ(out, std::string(c.status_line) +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: Sun, 06 Nov 1994 "
                       "08:49:37 GMT\r\nConnection: close\r\n\r\n" +
                       body);
  }
}

}  // namespace
