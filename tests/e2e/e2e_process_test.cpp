// The real binary as a process: where it listens, what it ignores, how it fails to start, whether
// an everyday client (curl) gets along with it; what allocations that fail under a limit on its
// address space cost it; and how it stops: at once and silently on SIGTERM and SIGINT, dying by
// the signal as a parent expects, as PID 1 of a PID namespace (a container) too, where the kernel
// drops signals left at their default action, while a signal inherited as ignored stays ignored.
#include <sys/socket.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/pressure.h"
#include "e2e/probe.h"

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

// ---------------------------------------------------------------------------------------------

// A server started again under a limit of its own, after its usual size is known.
class address_space : public under_pressure {};

// Guards against a failed allocation for one connection ending the whole process.
TEST_F(address_space, AllocationFailuresUnderAnAddressSpaceLimitCostOnlyConnections) {
  if (kSanitized)
    GTEST_SKIP() << "sanitizers reserve terabytes of address space: no limit near the server's "
                    "own size can apply";
  if (!Wrapper().empty()) GTEST_SKIP() << "the limit would bind PRICELIST_E2E_WRAP's program too";
  const std::size_t flood = 600;
  ASSERT_GE(RaiseFileLimit(), flood + 200);
  silent = false;  // what it says about memory running out is its own affair
  WarmUp();
  const long usual = StatusKiB(srv->pid(), "VmSize");
  ASSERT_GT(usual, 0);
  srv->Stop();

  // The same server with room for about 12 MiB more than it maps when idle: its 48 MiB budget
  // for carried heads cannot all be allocated.
  const long long limit = (static_cast<long long>(usual) + 12 * 1024) * 1024;
  launch lim;
  lim.prefix = {"prlimit", "--as=" + std::to_string(limit), "--"};
  srv.emplace(lim);
  ASSERT_TRUE(srv->Ready()) << srv->Describe();
  WarmUp();
  Report("address_space_limit_kib", limit / 1024, "KiB");
  Report("idle_vmsize_kib", usual, "KiB");

  std::vector<client> many = Crowd(flood, EndlessHead(60 * 1024));
  // Give the server time to read every head, and to fail where it must.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(srv->Running()) << "the server died under the flood; " << srv->Describe();
  ASSERT_EQ(many.size(), flood);

  // Each flooder is still carried, or was refused with 503, or was closed: never anything else.
  std::size_t held = 0, refused = 0, closed = 0, other = 0;
  std::string odd;
  for (client& c : many) {
    ending e = c.ReadEnd(0ms);
    bool open = e.kind == close_kind::timeout;
    if (e.extra.empty()) {
      ++(open ? held : closed);
    } else if (e.extra.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0 &&
               e.extra.find("\r\nConnection: close\r\n") != std::string::npos) {
      ++refused;
    } else {
      ++other;
      if (odd.empty()) odd = Visible(e.extra);
    }
  }
  Report("flood_still_carried", static_cast<long long>(held), "connections");
  Report("flood_refused_503", static_cast<long long>(refused), "connections");
  Report("flood_closed_silently", static_cast<long long>(closed), "connections");
  EXPECT_EQ(other, 0u) << "a flooder got something other than 503: " << odd;
  EXPECT_LT(held, flood) << "the whole flood was carried: the limit never bit";

  many.clear();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(srv->Running()) << srv->Describe();
  EXPECT_TRUE(IsListing(Exchange(kGet))) << "fresh client after the flood; " << srv->Describe();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(IsListing(Exchange(kGet))) << "exchange " << i;
}

// ---------------------------------------------------------------------------------------------

// Waits for the listener, then asks once.
bool Serving(server& s) {
  return s.Ready() && IsListing(Exchange("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
}

// The only child of `pid` (unshare --fork's child, PID 1 in its namespace), or -1.
pid_t OnlyChild(pid_t pid) {
  for (auto deadline = steady::now() + 5s; steady::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t c = -1;
    if (f >> c) return c;
  }
  return -1;
}

std::string Status(int st) {
  if (WIFEXITED(st)) return "exited " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "killed by signal " + std::to_string(WTERMSIG(st));
  return "status " + std::to_string(st);
}

struct stop_case {
  const char* name;
  int sig;
};
constexpr stop_case kStops[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};

TEST(stop, SignalEndsProcessAtOnceAsBefore) {
  for (const stop_case& c : kStops) {
    SCOPED_TRACE(c.name);
    server p;
    ASSERT_TRUE(Serving(p));
    // A connection that stays open must not hold the stop up: there is no drain.
    client idle;
    ASSERT_TRUE(idle.connected());
    auto sent = steady::now();
    ASSERT_EQ(::kill(p.pid(), c.sig), 0);
    std::optional<int> st = p.Exit(2s);
    ASSERT_TRUE(st) << "still running after " << c.name;
    std::printf("%s: ended in %.1f ms\n", c.name,
                std::chrono::duration<double, std::milli>(steady::now() - sent).count());
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == c.sig) << Status(*st);
    EXPECT_EQ(p.Stdout() + p.Stderr(), "");
  }
}

TEST(stop, SignalEndsPidOneOfNamespace) {
  if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "cannot make a PID namespace here";
  for (const stop_case& c : kStops) {
    SCOPED_TRACE(c.name);
    // --kill-child: should the test fail, init goes with unshare instead of holding the port.
    launch how;
    how.prefix = {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc"};
    server p(how);
    ASSERT_TRUE(Serving(p));
    pid_t init = OnlyChild(p.pid());
    ASSERT_GT(init, 0);
    // Should the test fail, init must be gone, port and all, before the next server starts.
    struct reaper {
      pid_t pid;
      ~reaper() {
        ::kill(pid, SIGKILL);
        for (auto deadline = steady::now() + 2s; steady::now() < deadline;
             std::this_thread::sleep_for(5ms)) {
          std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
          std::string skip, state;
          if (!(stat >> skip >> skip >> state) || state == "Z") break;
        }
      }
    } reap{init};
    std::ifstream status("/proc/" + std::to_string(init) + "/status");
    std::stringstream text;
    text << status.rdbuf();
    ASSERT_NE(text.str().find("\nNSpid:\t" + std::to_string(init) + "\t1\n"), std::string::npos)
        << "not PID 1 of its namespace: " << text.str();
    auto sent = steady::now();
    ASSERT_EQ(::kill(init, c.sig), 0);
    std::optional<int> st = p.Exit(2s);
    ASSERT_TRUE(st) << "PID 1 ignored " << c.name;
    std::printf("%s as PID 1: ended in %.1f ms\n", c.name,
                std::chrono::duration<double, std::milli>(steady::now() - sent).count());
    // The kernel will not let init die by its own signal: the shell's convention instead, which
    // unshare passes on as its own exit status.
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 128 + c.sig) << Status(*st);
    EXPECT_EQ(p.Stdout() + p.Stderr(), "");
  }
}

TEST(stop, InheritedIgnoredSignalStaysIgnored) {
  for (const stop_case& c : kStops) {
    SCOPED_TRACE(c.name);
    launch how;
    how.ignored = {c.sig};
    server p(how);
    ASSERT_TRUE(Serving(p));
    ASSERT_EQ(::kill(p.pid(), c.sig), 0);
    EXPECT_FALSE(p.Exit(300ms)) << "ended by an ignored " << c.name;
    EXPECT_TRUE(Serving(p));
    // The other one still works.
    int other = c.sig == SIGTERM ? SIGINT : SIGTERM;
    ASSERT_EQ(::kill(p.pid(), other), 0);
    std::optional<int> st = p.Exit(2s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == other) << Status(*st);
  }
}

}  // namespace
