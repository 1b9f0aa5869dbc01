// The real binary as a program: where it listens, what it ignores, how it fails to start, and
// whether an everyday client (curl) gets along with it.
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "e2e/harness.h"

namespace {

using namespace e2e;
using namespace std::literals;

// A listening TCP socket of the test's own on host:port, or -1; port 0 picks a free one and
// sets `port` to it.
int Listener(const char* host, int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Earlier tests leave connections to the port in TIME_WAIT; only a listener should block it.
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host, &in.sin_addr);
  socklen_t len = sizeof in;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(in.sin_port);
  return fd;
}

TEST(startup, TakenPortEndsWithOneLogLine) {
  int port = kPort;
  int taken = Listener("127.0.0.1", port);
  ASSERT_GE(taken, 0) << "cannot hold 127.0.0.1:8000 for the test: " << std::strerror(errno);
  server s;
  std::optional<int> status = s.Exit(5s);
  ::close(taken);
  ASSERT_TRUE(status) << "still running with its port taken";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << s.Describe();
  static const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp 127\.0\.0\.1:8000: bind: [^\n]+\n)");
  EXPECT_TRUE(std::regex_match(s.Stderr(), line)) << Visible(s.Stderr());
  EXPECT_EQ(s.Stdout(), "");
}

// Started with junk arguments and an environment full of plausible overrides.
class indifferent : public served {
 protected:
  indifferent() {
    how.args = {"--port=9999", "-p", "9999", "--help", "127.0.0.1:9999", "-", "\xff\xfe"};
    // TZ far from UTC would show up in a Date built from local time.
    how.env = {"PORT=9999",        "HOST=0.0.0.0",      "ADDR=:9999", "LISTEN=127.0.0.1:9999",
               "HTTP_PORT=9999",   "BIND=0.0.0.0:9999", "TZ=XYZ-14",  "LANG=xx_XX.JUNK",
               "LC_ALL=xx_XX.JUNK"};
  }
};

TEST_F(indifferent, ServesOn8000Regardless) {
  EXPECT_TRUE(IsListing(Exchange("GET / HTTP/1.1\r\nHost: localhost:8000\r\n\r\n")));
  int fd = Dial("127.0.0.1", 9999, 2s);
  EXPECT_LT(fd, 0) << "something answers on 9999";
  if (fd >= 0) ::close(fd);
}

class reach : public served {};

TEST_F(reach, ListensOnLoopbackAddressOnly) {
  // Control: a wildcard listener of our own is reachable through 127.0.0.2, so a refusal there
  // for port 8000 means the server bound 127.0.0.1 alone, not that 127.0.0.2 goes nowhere.
  int port = 0;
  int wide = Listener("0.0.0.0", port);
  ASSERT_GE(wide, 0) << std::strerror(errno);
  int probe = Dial("127.0.0.2", port, 2s);
  EXPECT_GE(probe, 0) << "127.0.0.2 unreachable here: " << std::strerror(errno);
  if (probe >= 0) ::close(probe);
  ::close(wide);

  struct row {
    const char* host;
    bool accepts;
  };
  for (const row& r : {row{"127.0.0.1", true}, row{"127.0.0.2", false}, row{"::1", false}}) {
    int fd = Dial(r.host, kPort, 2s);
    EXPECT_EQ(fd >= 0, r.accepts) << r.host << ": " << (fd < 0 ? std::strerror(errno) : "open");
    if (fd >= 0) ::close(fd);
  }
}

// Runs `command` through the shell; its standard output, and false when it failed.
bool Shell(const std::string& command, std::string& out) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return false;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  return ::pclose(p) == 0;
}

class curl : public served {};

TEST_F(curl, RealClientGetsListing) {
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl on PATH";
  struct row {
    const char* flags;
    const char* status;
    bool body;
  };
  const row rows[] = {
      {"-i", "HTTP/1.1 200 OK\r\n", true},
      {"-i --http1.0", "HTTP/1.0 200 OK\r\n", true},
      {"-I", "HTTP/1.1 200 OK\r\n", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.flags);
    std::string out;
    // -q first: no ~/.curlrc; no proxy, whatever the environment says; bounded time.
    ASSERT_TRUE(
        Shell("curl -q -s --noproxy '*' --max-time 5 "s + r.flags + " http://localhost:8000/", out))
        << Visible(out);
    EXPECT_EQ(out.rfind(r.status, 0), 0u) << Visible(out);
    std::size_t end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << Visible(out);
    std::string head = out.substr(0, end);
    EXPECT_NE(head.find("\r\nContent-Length: 27"), std::string::npos) << Visible(out);
    EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8"), std::string::npos)
        << Visible(out);
    std::string body = out.substr(end + 4);
    if (r.body)
      EXPECT_TRUE(IsListingBody(body)) << Visible(out);
    else
      EXPECT_EQ(body, "") << Visible(out);
  }
}

}  // namespace
