// How the real binary stops: at once and silently on SIGTERM and SIGINT, dying by the signal as a
// parent expects; as PID 1 of a PID namespace (a container) too, where the kernel drops signals
// left at their default action; and a signal inherited as ignored stays ignored.
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "e2e/harness.h"

namespace {

using namespace e2e;
using namespace std::literals;

// The binary started by fork and exec with some signals ignored first, optionally behind a
// command prefix; standard output and error go to one pipe, which must stay empty.
class child {
 public:
  child(std::vector<std::string> argv, std::vector<int> ignored) {
    (void)isolated;
    argv.push_back(PRICELIST_BINARY);
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      for (int sig : ignored) ::signal(sig, SIG_IGN);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::execvp(av[0], av.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  pid_t pid() const { return pid_; }

  // The wait status if it ends within `limit`.
  std::optional<int> Wait(milliseconds limit) {
    auto deadline = steady::now() + limit;
    do {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return status_ = st;
      std::this_thread::sleep_for(2ms);
    } while (steady::now() < deadline);
    return std::nullopt;
  }

  std::string Output() {
    std::string s;
    char chunk[512];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(out_, chunk, sizeof chunk)) > 0;) s.append(chunk, n);
    return s;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
};

// Waits for the listener, then asks once.
bool Serving() {
  for (auto deadline = steady::now() + 10s; steady::now() < deadline;
       std::this_thread::sleep_for(10ms)) {
    int fd = Dial("127.0.0.1", kPort, 1s);
    if (fd < 0) continue;
    ::close(fd);
    return IsListing(Exchange("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  }
  return false;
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
    child p({}, {});
    ASSERT_TRUE(Serving());
    // A connection that stays open must not hold the stop up: there is no drain.
    client idle;
    ASSERT_TRUE(idle.connected());
    auto sent = steady::now();
    ASSERT_EQ(::kill(p.pid(), c.sig), 0);
    std::optional<int> st = p.Wait(2s);
    ASSERT_TRUE(st) << "still running after " << c.name;
    std::printf("%s: ended in %.1f ms\n", c.name,
                std::chrono::duration<double, std::milli>(steady::now() - sent).count());
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == c.sig) << Status(*st);
    EXPECT_EQ(p.Output(), "");
  }
}

TEST(stop, SignalEndsPidOneOfNamespace) {
  if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "cannot make a PID namespace here";
  for (const stop_case& c : kStops) {
    SCOPED_TRACE(c.name);
    // --kill-child: should the test fail, init goes with unshare instead of holding the port.
    child p({"unshare", "--pid", "--fork", "--kill-child", "--mount-proc"}, {});
    ASSERT_TRUE(Serving());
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
    std::optional<int> st = p.Wait(2s);
    ASSERT_TRUE(st) << "PID 1 ignored " << c.name;
    std::printf("%s as PID 1: ended in %.1f ms\n", c.name,
                std::chrono::duration<double, std::milli>(steady::now() - sent).count());
    // The kernel will not let init die by its own signal: the shell's convention instead, which
    // unshare passes on as its own exit status.
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 128 + c.sig) << Status(*st);
    EXPECT_EQ(p.Output(), "");
  }
}

TEST(stop, InheritedIgnoredSignalStaysIgnored) {
  for (const stop_case& c : kStops) {
    SCOPED_TRACE(c.name);
    child p({}, {c.sig});
    ASSERT_TRUE(Serving());
    ASSERT_EQ(::kill(p.pid(), c.sig), 0);
    EXPECT_FALSE(p.Wait(300ms)) << "ended by an ignored " << c.name;
    EXPECT_TRUE(Serving());
    // The other one still works.
    int other = c.sig == SIGTERM ? SIGINT : SIGTERM;
    ASSERT_EQ(::kill(p.pid(), other), 0);
    std::optional<int> st = p.Wait(2s);
    ASSERT_TRUE(st);
    EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == other) << Status(*st);
  }
}

}  // namespace
