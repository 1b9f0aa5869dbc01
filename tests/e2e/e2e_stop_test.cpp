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
