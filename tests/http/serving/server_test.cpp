// Accept-failure policy, and listen errors as they will be printed.
#include "http/serving/server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The tests below stop at Listen and send no request, so a handler that writes nothing is enough
// to construct a server.
class no_handler final : public http::handler {
 public:
  void ServeHTTP(http::response_writer&, const http::request&) const override {}
};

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
  // The errno is printed on failure because the rows carry no name, and EXPECT lets the remaining
  // rows run.
  for (auto c : cases) EXPECT_EQ(http::ClassifyAcceptError(c.err), c.want) << c.err;
}

TEST(server, BackoffDoublesFromFiveMillisecondsUpToOneSecond) {
  std::chrono::milliseconds p(0);
  std::vector<long> seen;
  // Each result is fed back in as the previous pause, so 640 gives 1000 rather than 1280, and the
  // tenth call shows that the cap holds.
  for (int i = 0; i < 10; ++i) seen.push_back((p = http::NextBackoff(p)).count());
  EXPECT_EQ(seen, (std::vector<long>{5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000}));
  EXPECT_EQ(http::NextBackoff(0ms), 5ms);  // after a success the pause starts over
}

TEST(server, ListenErrorNamesAddressCallAndReason) {
  no_handler h;
  // Port 0 has the kernel pick a free port, so only the prefix of the address can be checked
  // below.
  http::server first("localhost:0", h);
  http::net_error err;
  ASSERT_TRUE(first.Listen(err)) << err.Text();
  ASSERT_EQ(first.address().rfind("127.0.0.1:", 0), 0u) << first.address();

  // `first` is still in scope and holds its port, so binding the same address again must fail.
  http::server second(first.address(), h);
  ASSERT_FALSE(second.Listen(err));
  EXPECT_EQ(err.Text(), "listen tcp " + first.address() + ": bind: Address already in use");
}

TEST(server, UnresolvableHostIsAListenError) {
  no_handler h;
  http::server s("no-such-host.invalid:8000", h);
  http::net_error err;
  ASSERT_FALSE(s.Listen(err));
  // Only the prefix is compared, as the reason after it is the resolver's wording; the port does
  // not appear in it.
  EXPECT_EQ(err.Text().rfind("listen tcp: lookup no-such-host.invalid: ", 0), 0u) << err.Text();
}

}  // namespace
