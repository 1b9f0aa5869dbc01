// The real binary as a process: where it listens, what it ignores, how it fails to start, the
// filter it puts up around itself once listening, whether an everyday client (curl) gets along
// with it; who gets in when the system refuses it memory
// (a limit on its address space or data segment) while a crowd holds partial requests, and
// whether that memory goes back; and how it stops: at once and silently on SIGTERM and SIGINT,
// dying by the signal as a parent expects, as PID 1 of a PID namespace (a container) too, where
// the kernel drops signals left at their default action, while a signal inherited as ignored
// stays ignored.
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// A field of /proc/PID/status ("Seccomp"), as written there; empty when there is none.
std::string StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":\t", 0) == 0) return line.substr(name.size() + 2);
  return "";
}

// Once it has answered, the server has put its own seccomp filter up (confine/), with no way back
// to privileges: one filter more than this test process has, whatever a container or a tracer
// put around both. What the filter refuses is shown in tests/confine.
class confinement : public served {};

TEST_F(confinement, FilterIsUpOnceServing) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer build does not confine itself";
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(srv->pid()) + "/exe", ec);
  if (exe.filename().string().rfind("qemu-", 0) == 0)
    GTEST_SKIP() << "under qemu-user the process is the emulator, which takes no seccomp filter";
  // The filter goes up between listening and the loops' start: an answer comes after it.
  ASSERT_TRUE(IsListing(Exchange("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")));
  EXPECT_EQ(StatusField(srv->pid(), "Seccomp"), "2");
  EXPECT_EQ(StatusField(srv->pid(), "NoNewPrivs"), "1");
  std::string ours = StatusField(::getpid(), "Seccomp_filters");
  std::string theirs = StatusField(srv->pid(), "Seccomp_filters");
  if (!ours.empty()) {
    EXPECT_GT(std::atoi(theirs.c_str()), std::atoi(ours.c_str()))
        << "the server's filters: " << theirs << "; ours: " << ours;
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

// Bytes that clients have sent to port 8000 and the server has yet to read, summed over this
// namespace's TCP sockets from the kernel's table (rx_queue); -1 when it cannot be read.
long Unread() {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  if (!std::getline(in, line)) return -1;  // the column titles
  long n = 0;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues;
    if (!(f >> slot >> local >> remote >> state >> queues)) return -1;
    // A listener's rx_queue counts connections waiting to be accepted, not bytes.
    if (!local.ends_with(":1F40") || state == "0A") continue;
    n += std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return n;
}

// How a shortage is made and when the fresh clients meet it.
struct shortage {
  const char* name;
  const char* option;  // prlimit's option for the limit
  const char* figure;  // the line of /proc/PID/status that limit bounds
  std::size_t crowd;   // clients that send 60 KB of a head and hold
  std::size_t idle;    // connections that send nothing, opened after the crowd and kept
  bool holding;        // the fresh clients come while the crowd holds, not after it has left
};

void PrintTo(const shortage& s, std::ostream* os) { *os << s.name; }

// About 200 heads fill the room a limit leaves. From then on a newcomer needs only its connection
// object, a couple of hundred bytes, and the heap's leftovers have room for several hundred of
// those: whoever keeps a connection must outnumber them, or a server that never makes room still
// passes. 2,000 heads (all but about 200 refused, each kept for its lingering close) or 2,000 idle
// connections do. RLIMIT_AS is what `ulimit -v` and systemd's LimitAS= set too; RLIMIT_DATA
// (LimitDATA=) bounds the heap and private mappings alone, so a server that sized itself from
// RLIMIT_AS would still meet it. Strict overcommit is left out: vm.overcommit_memory is one
// setting for the whole machine.
constexpr shortage kShortages[] = {
    {"AddressSpaceWhileCrowdHolds", "--as", "VmSize", 2000, 0, true},
    {"AddressSpaceWhileCrowdHoldsAndIdleArrive", "--as", "VmSize", 600, 2000, true},
    {"AddressSpaceAfterCrowdLeft", "--as", "VmSize", 600, 0, false},
    {"DataSegmentWhileCrowdHolds", "--data", "VmData", 2000, 0, true},
};

// A server started again under a limit of its own, after its usual size is known.
class system_limit : public under_pressure, public ::testing::WithParamInterface<shortage> {
 protected:
  // `n` connections as Crowd makes them, with the server's log read as they come: it may say
  // something of each connection it cannot serve, and a pipe left full, as no real log reader
  // leaves it, would stop the server in its tracks.
  std::vector<client> Arrive(std::size_t n, std::string_view bytes) {
    std::vector<client> all;
    all.reserve(n);
    while (all.size() < n) {
      std::size_t want = std::min<std::size_t>(n - all.size(), 100);
      std::vector<client> some = Crowd(want, bytes);
      for (client& c : some) all.push_back(std::move(c));
      srv->Stderr();
      if (some.size() < want) break;
    }
    return all;
  }
};

// How many of `n` fresh clients got the listing, each on a new connection once the one before
// was answered; the first miss is kept for the failure message.
std::size_t FreshListings(std::size_t n, std::string& miss) {
  std::size_t got = 0;
  auto deadline = steady::now() + 10s;
  for (std::size_t i = 0; i < n; ++i) {
    client c;
    if (!c.connected() || !c.Send(kGet)) {
      if (miss.empty()) miss = "client " + std::to_string(i) + " could not send its request";
      continue;
    }
    if (::testing::AssertionResult ok = IsListing(c.Read(Left(deadline))); ok)
      ++got;
    else if (miss.empty())
      miss = "client " + std::to_string(i) + ": " + ok.message();
  }
  return got;
}

// Guards against a crowd that holds partial heads, when the system itself refuses the memory
// the budget would allow, locking out whoever comes next: the older holders must give way, and
// what the crowd took must go back once it has gone.
TEST_P(system_limit, CrowdOfPartialHeadsGivesWayToNewcomers) {
  if (kSanitized)
    GTEST_SKIP() << "sanitizers reserve terabytes of address space: no limit near the server's "
                    "own size can apply";
  if (!Wrapper().empty()) GTEST_SKIP() << "the limit would bind PRICELIST_E2E_WRAP's program too";
  const shortage& s = GetParam();
  const std::size_t fresh = 20;
  ASSERT_GE(RaiseFileLimit(), s.crowd + s.idle + 200);
  silent = false;  // what it says about memory running out is its own affair
  WarmUp();
  const long usual = StatusKiB(srv->pid(), s.figure);
  ASSERT_GT(usual, 0);
  srv->Stop();

  // Room for about 12 MiB more than it maps when idle: far less than its 48 MiB budget for
  // carried heads, so the system runs out first.
  const long long limit = (static_cast<long long>(usual) + 12 * 1024) * 1024;
  launch lim;
  lim.prefix = {"prlimit", std::string(s.option) + "=" + std::to_string(limit), "--"};
  srv.emplace(lim);
  ASSERT_TRUE(srv->Ready()) << srv->Describe();
  WarmUp();
  const long rss = ResidentKiB(srv->pid());
  ASSERT_GT(rss, 0);
  Report("limit_kib", limit / 1024, "KiB");
  Report("idle_kib", usual, "KiB");

  std::vector<client> many = Arrive(s.crowd, EndlessHead(60 * 1024));
  ASSERT_EQ(many.size(), s.crowd);
  // Newcomers must meet the shortage itself, not heads still waiting in socket buffers.
  long unread = Settle(
      [&] {
        srv->Stderr();
        return Unread();
      },
      0, 5s, 20ms);
  Report("crowd_unread_bytes", unread, "bytes");
  ASSERT_TRUE(srv->Running()) << "the server died under the crowd; " << srv->Describe();
  std::vector<client> idle = Arrive(s.idle, "");
  ASSERT_EQ(idle.size(), s.idle);

  std::string miss;
  std::size_t served = s.holding ? FreshListings(fresh, miss) : 0;

  // Each of the crowd is still carried, or was refused with 503, or was closed: never anything
  // else.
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
  Report("crowd_still_carried", static_cast<long long>(held), "connections");
  Report("crowd_refused_503", static_cast<long long>(refused), "connections");
  Report("crowd_closed_silently", static_cast<long long>(closed), "connections");
  EXPECT_EQ(other, 0u) << "one of the crowd got something other than 503: " << odd;
  EXPECT_LT(held, s.crowd) << "the whole crowd was carried: the limit never bit";
  auto shut = static_cast<std::size_t>(std::count_if(idle.begin(), idle.end(), ClosedByServer));
  Report("idle_closed", static_cast<long long>(shut), "connections");
  EXPECT_EQ(shut, 0u) << "newcomers that had sent nothing yet were shut out";

  many.clear();
  idle.clear();
  if (!s.holding) served = FreshListings(fresh, miss);
  Report("fresh_served", static_cast<long long>(served), "clients");
  EXPECT_EQ(served, fresh) << (s.holding ? "while the crowd held; " : "after the crowd left; ")
                           << miss << "; " << srv->Describe();
  ASSERT_TRUE(srv->Running()) << srv->Describe();

  long after = SettleResident(srv->pid(), rss + 2048, 2s);
  Report("rss_before_kib", rss, "KiB");
  Report("rss_after_kib", after, "KiB");
  EXPECT_LE(after - rss, 2048) << "RSS " << rss << " KiB before the crowd, " << after
                               << " KiB once it had gone";
}

INSTANTIATE_TEST_SUITE_P(Rows, system_limit, ::testing::ValuesIn(kShortages),
                         [](const ::testing::TestParamInfo<shortage>& i) {
                           return std::string(i.param.name);
                         });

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
