// Faults the fuzz targets found, each pinned down as a deterministic exchange over socket pairs on
// one event loop run on the test's own thread.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "http/serving/loop.h"
#include "http/serving/loop_harness.h"

namespace {

// Answers with the target, so an answer shows which request it belongs to.
class echo_handler final : public http::handler {
 public:
  void ServeHTTP(http::response_writer& w, const http::request& req) const override {
    w.Write(req.target);
    w.Write("\n");
  }
};

// A new client of the loop.
int Connect(harness::driven_loop& run) {
  std::error_code ec;
  int fd = run.Connect(&ec);
  EXPECT_GE(fd, 0) << ec.message();
  return fd;
}

using harness::Drain;

// A connection that ends while its answer sits in the loop's shared output buffer must take
// that answer with it: the next connection on the loop gets only its own.
TEST(fuzz_regression, EndedConnectionLeavesNoOutputForTheNext) {
  struct {
    const char* name;
    std::string_view request;
    int how;  // SHUT_WR: half-close after sending; -1: close at once
  } cases[] = {
      // The answer is withheld until the body arrives; the client ends the stream before it does.
      {"body cut short", "POST /first HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\nonly this",
       SHUT_WR},
      // The client is gone before the answer can be written.
      {"client gone", "GET /first HTTP/1.1\r\nHost: a\r\n\r\n", -1},
  };
  echo_handler h;
  for (const auto& c : cases) {
    harness::driven_loop run(h);
    ASSERT_FALSE(run.loop().Open());
    int first = Connect(run);
    ASSERT_EQ(::send(first, c.request.data(), c.request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.request.size()));
    if (c.how == SHUT_WR) {
      ::shutdown(first, SHUT_WR);
      run.Turn();
      EXPECT_EQ(Drain(first), "") << c.name;  // nothing answers a body that never came
    }
    run.Hangup(first);
    run.Turn();

    int second = Connect(run);
    constexpr std::string_view get = "GET /second HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_EQ(::send(second, get.data(), get.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(get.size()));
    run.Turn();
    std::string got = Drain(second);
    EXPECT_EQ(got.find("/first"), std::string::npos) << c.name << ":\n" << got;
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n", 0), 0u) << c.name << ":\n"
                                                                            << got;
    EXPECT_TRUE(got.ends_with("\r\n\r\n/second\n")) << c.name << ":\n" << got;
    run.Hangup(second);
    run.Turn();
  }
}

}  // namespace
