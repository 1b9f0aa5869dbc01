// The standard log's line format, and what reaches standard error, from child processes: whole
// lines whatever the reader does, a stalled reader (of a pipe or a terminal) costing lines rather
// than time, a standard error closed at start-up left alone, the one-a-second rule for lines that
// come per connection, and Fatal's line waiting for its reader all the same.
#include "log/log.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct outcome {
  int status = -1;
  bool hung = false;  // still running long after it should have ended, and killed
  std::string err;
  std::string out;
};

// Runs `body` in a forked child with standard output and error captured. The error pipe has room
// for all a child logs, so no line is lost for want of a reader quick enough; a child still
// running after half a minute is taken to be stuck in a write, and killed.
outcome InChild(const std::function<void()>& body) {
  int err[2], out[2];
  EXPECT_EQ(pipe(err), 0);
  EXPECT_EQ(pipe(out), 0);
  fcntl(err[1], F_SETPIPE_SZ, 1 << 20);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(err[0]);
    close(out[0]);
    body();
    _exit(0);
  }
  close(err[1]);
  close(out[1]);
  outcome o;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  pollfd fds[2] = {{err[0], POLLIN, 0}, {out[0], POLLIN, 0}};
  std::string* into[2] = {&o.err, &o.out};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int ready = left <= 0ms ? 0 : poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) continue;
    if (ready == 0) {
      o.hung = true;
      kill(pid, SIGKILL);
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

const std::regex kLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

TEST(stdlog, LineFormat) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(stdlog::Line(0, "hello"), "1970/01/01 00:00:00 hello\n");
  EXPECT_EQ(stdlog::Line(1781528645, "already ended\n"), "2026/06/15 13:04:05 already ended\n");
  EXPECT_EQ(stdlog::Line(0, ""), "1970/01/01 00:00:00 \n");
  setenv("TZ", "EST5", 1);  // local time, not UTC
  tzset();
  EXPECT_EQ(stdlog::Line(0, "x"), "1969/12/31 19:00:00 x\n");
  unsetenv("TZ");
  tzset();
}

TEST(stdlog, PrintWritesWholeLinesToStandardError) {
  outcome o = InChild([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) stdlog::Print(std::string(100, static_cast<char>('a' + t)));
      });
    for (auto& th : threads) th.join();
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out.empty());
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < o.err.size()) {
    std::size_t end = o.err.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = o.err.substr(start, end - start);
    ASSERT_TRUE(std::regex_search(line, kLine, std::regex_constants::match_continuous)) << line;
    std::string msg = line.substr(20);
    ASSERT_EQ(msg.size(), 100u);
    ASSERT_EQ(msg.find_first_not_of(msg[0]), std::string::npos) << "lines mixed: " << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 800u);
}

TEST(stdlog, FatalWritesTheLineAndExitsWithOne) {
  outcome o = InChild([] {
    std::thread([] { pause(); }).detach();  // a live thread must not stop the exit
    stdlog::Fatal("listen tcp 127.0.0.1:8000: bind: Address already in use");
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.out.empty());
  EXPECT_TRUE(std::regex_match(
      o.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp 127\.0\.0\.1:8000: bind: Address already in use\n)")))
      << o.err;
}

// ---------------------------------------------------------------------------------------------
// A reader that stalls.

// In a child: standard error becomes a pipe of one page (one slot: a single line fills it) that
// nobody reads but the child itself, through the descriptor returned, when it chooses to.
int Stall() {
  int p[2];
  if (pipe(p) != 0 || fcntl(p[1], F_SETPIPE_SZ, sysconf(_SC_PAGESIZE)) < 0) _exit(90);
  dup2(p[1], STDERR_FILENO);
  close(p[1]);
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  return p[0];
}

// What the pipe holds now.
std::string Drain(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  return got;
}

// Fills the empty pipe on standard error behind the log's back, so that it has no room left.
void Fill() {
  std::string junk(static_cast<std::size_t>(fcntl(STDERR_FILENO, F_GETPIPE_SZ)), '#');
  if (write(STDERR_FILENO, junk.data(), junk.size()) != static_cast<ssize_t>(junk.size()))
    _exit(91);
}

void Out(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) _exit(92);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The child's report: pieces of text it sent to standard output, each ended by a NUL.
std::vector<std::string> Pieces(const std::string& out) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0, end; (end = out.find('\0', at)) != std::string::npos; at = end + 1)
    pieces.push_back(out.substr(at, end - at));
  return pieces;
}

// The messages of `text`, which must hold whole stamped lines and nothing else.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> msgs;
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) {
      ADD_FAILURE() << "half a line: " << text.substr(at, 200);
      break;
    }
    std::string line = text.substr(at, end - at);
    if (!std::regex_search(line, kLine, std::regex_constants::match_continuous)) {
      ADD_FAILURE() << "not a stamped line: " << line.substr(0, 200);
      continue;
    }
    msgs.push_back(line.substr(20));
  }
  return msgs;
}

TEST(stdlog, PrintToAStalledReaderReturnsAndCountsWhatItCouldNotWrite) {
  constexpr int kThreads = 4, kEach = 200;
  outcome o = InChild([] {
    int r = Stall();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < kEach; ++i) stdlog::Print(std::string(100, static_cast<char>('a' + t)));
      });
    for (auto& th : threads) th.join();
    Out(Drain(r) + '\0');
    stdlog::Print("read again");
    Out(Drain(r) + '\0');
    // Longer than the pipe: whole, it could never go without waiting.
    stdlog::Print(std::string(6000, 'x'));
    Out(Drain(r) + '\0');
  });
  ASSERT_FALSE(o.hung) << "Print waited for a reader that never came";
  EXPECT_EQ(o.status, 0);
  std::vector<std::string> pieces = Pieces(o.out);
  ASSERT_EQ(pieces.size(), 3u) << o.out.substr(0, 300);

  std::vector<std::string> stalled = Messages(pieces[0]);
  EXPECT_GE(stalled.size(), 1u);
  for (const std::string& m : stalled) {
    ASSERT_EQ(m.size(), 100u) << m;
    ASSERT_EQ(m.find_first_not_of(m[0]), std::string::npos) << "lines mixed: " << m;
  }
  std::size_t lost = kThreads * kEach - stalled.size();
  EXPECT_EQ(Messages(pieces[1]),
            (std::vector<std::string>{
                "log: " + std::to_string(lost) + " lines not written: standard error was full",
                "read again"}));

  std::vector<std::string> cut = Messages(pieces[2]);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_LE(pieces[2].size(), static_cast<std::size_t>(PIPE_BUF));
  EXPECT_GT(cut[0].size(), 3000u);
  EXPECT_EQ(cut[0].find_first_not_of('x'), std::string::npos);
}

TEST(stdlog, FatalWaitsForTheReaderAndWritesItsWholeLineAfterTheCount) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int size = fcntl(p[1], F_SETPIPE_SZ, sysconf(_SC_PAGESIZE));
  ASSERT_GT(size, 0);
  std::string junk(static_cast<std::size_t>(size), '#');
  ASSERT_EQ(write(p[1], junk.data(), junk.size()), size);  // full: the log's lines find no room
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], STDERR_FILENO);
    close(p[0]);
    stdlog::Print("lost");
    stdlog::Fatal("listen tcp 127.0.0.1:8000: bind: Address already in use");
  }
  close(p[1]);
  std::this_thread::sleep_for(200ms);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "Fatal ended the process without its line";

  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    pollfd in{p[0], POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || poll(&in, 1, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "no end of the fatal line; had " << got.size() << " bytes";
      kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(p[0]);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  ASSERT_EQ(got.substr(0, junk.size()), junk);
  EXPECT_EQ(Messages(got.substr(junk.size())),
            (std::vector<std::string>{"log: 1 line not written: standard error was full",
                                      "listen tcp 127.0.0.1:8000: bind: Address already in use"}));
}

TEST(stdlog, OpenedWithStandardErrorClosedNeverWritesToWhatLaterTakesItsNumber) {
  outcome o = InChild([] {
    int p[2];
    if (pipe(p) != 0) _exit(90);
    close(STDERR_FILENO);
    stdlog::Open();
    // As when a descriptor of the program's own gets the lowest free number.
    if (dup2(p[1], STDERR_FILENO) != STDERR_FILENO) _exit(91);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    stdlog::Print("not for this pipe");
    Out(Drain(p[0]) + '\0');
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(Pieces(o.out), std::vector<std::string>{""});
}

// ---------------------------------------------------------------------------------------------
// A terminal nobody reads. POLLOUT there means some room, not room for the line: in the usual
// (cooked) mode each line feed goes out as two bytes, and in raw mode a long line may find only
// part of the room it needs.

// Reads what the terminal's master side `fd` (non-blocking) gives until `done` says it has it all
// or nothing comes for `quiet`; false if `done` never did.
bool ReadMaster(int fd, std::string& got, std::chrono::milliseconds quiet,
                const std::function<bool(const std::string&)>& done) {
  for (;;) {
    if (done(got)) return true;
    pollfd in{fd, POLLIN, 0};
    if (poll(&in, 1, static_cast<int>(quiet.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0 && errno != EAGAIN && errno != EINTR) return false;
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
  }
}

struct terminal {
  const char* name;
  bool raw;     // no output processing: a line feed stays one byte
  int first;    // long lines before the short ones
  bool opened;  // stdlog::Open first, then no descriptor can be opened, as in a confined server
  bool fatal;   // the last line, once the terminal is read, is Fatal's rather than Print's
};

// In a child whose standard error is a terminal nobody reads, for at most ten seconds: r.first
// long lines, many short ones and a long one, more than the terminal holds. Then, with the
// terminal read, one more.
void Unread(const terminal& r) {
  constexpr int kShort = 2000;
  const std::string shortline(60, 'a'), longline(3900, 'b');
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const char* name = ptsname(master);
  ASSERT_NE(name, nullptr);
  // Kept open here too, so that the master side still reads once the child has gone.
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0) << std::strerror(errno);
  termios mode{};
  ASSERT_EQ(tcgetattr(slave, &mode), 0);
  if (r.raw) {
    cfmakeraw(&mode);
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &mode), 0);
  } else {
    ASSERT_TRUE((mode.c_oflag & OPOST) && (mode.c_oflag & ONLCR));
  }
  int done[2], go[2];
  ASSERT_EQ(pipe(done), 0);
  ASSERT_EQ(pipe(go), 0);

  pid_t pid = fork();
  if (pid == 0) {
    alarm(10);  // a Print that waits for the reader never returns: this ends it
    dup2(slave, STDERR_FILENO);
    close(master);
    close(slave);
    close(done[0]);
    close(go[1]);
    if (r.opened) {
      stdlog::Open();
      // No new descriptor: the limit is the lowest free number. (Not 0: poll counts against it.)
      int low = fcntl(STDERR_FILENO, F_DUPFD, 0);
      rlimit none{};
      if (low < 0 || close(low) != 0 || getrlimit(RLIMIT_NOFILE, &none) != 0) _exit(90);
      none.rlim_cur = static_cast<rlim_t>(low);
      if (setrlimit(RLIMIT_NOFILE, &none) != 0) _exit(91);
    }
    for (int i = 0; i < r.first; ++i) stdlog::Print(longline);
    for (int i = 0; i < kShort; ++i) stdlog::Print(shortline);
    stdlog::Print(longline);
    // Descriptor 2's file description is shared with whoever started us: left blocking.
    if (fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK) _exit(92);
    char c = 0;
    if (write(done[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(93);
    if (r.fatal) stdlog::Fatal("after");
    stdlog::Print("after");
    _exit(0);
  }
  close(done[1]);
  close(go[0]);
  fcntl(master, F_SETFL, O_NONBLOCK);

  char c = 0;
  bool returned = read(done[0], &c, 1) == 1;
  std::string got;
  if (returned) {
    // The terminal read dry (nothing more for a while), so that the child's next line has room.
    ReadMaster(master, got, 300ms, [](const std::string&) { return false; });
    EXPECT_EQ(write(go[1], &c, 1), 1);
    std::string end = r.raw ? " after\n" : " after\r\n";
    auto last = [&end](const std::string& g) {
      return g.size() >= end.size() && g.compare(g.size() - end.size(), end.size(), end) == 0;
    };
    EXPECT_TRUE(ReadMaster(master, got, 10s, last))
        << "no last line; the output ends "
        << got.substr(got.size() - std::min<std::size_t>(got.size(), 200));
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  for (int fd : {master, slave, done[0], go[1]}) close(fd);
  ASSERT_TRUE(returned) << "Print waited for the terminal's reader: "
                        << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "exited")
                        << ", status " << status;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (r.fatal ? 1 : 0)) << status;

  if (!r.raw) {
    std::string plain;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (!(got[i] == '\r' && i + 1 < got.size() && got[i + 1] == '\n')) plain += got[i];
    got = std::move(plain);
  }
  std::vector<std::string> msgs = Messages(got);
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "after");
  msgs.pop_back();
  // Every line printed either reached the terminal whole or was counted.
  static const std::regex counted(R"(log: (\d+) lines? not written: standard error was full)");
  long long shorts = 0, longs = 0, lost = 0;
  for (const std::string& m : msgs) {
    std::smatch n;
    if (m == shortline) {
      ++shorts;
    } else if (m == longline) {
      ++longs;
    } else if (std::regex_match(m, n, counted)) {
      lost += std::stoll(n[1]);
    } else {
      ADD_FAILURE() << "not a line printed: " << m.substr(0, 200);
    }
  }
  EXPECT_GT(shorts + longs, 0);
  EXPECT_EQ(shorts + longs + lost, r.first + kShort + 1);
}

TEST(stdlog, PrintToATerminalNobodyReadsReturnsAndLosesNoLineHalfway) {
  // Cooked, a short line can find room for all but its carriage return. Raw, a long line goes
  // in pieces, and the first can take the last of the room; so the long ones come first, while
  // there is some.
  static constexpr terminal kRows[] = {
      {"cooked", false, 0, false, false},
      {"raw", true, 20, false, false},
      {"cooked, opened at start", false, 0, true, false},
      {"raw, opened at start", true, 20, true, false},
      {"cooked, ending with Fatal", false, 0, false, true},
      {"raw, opened at start, ending with Fatal", true, 20, true, true},
  };
  for (const terminal& r : kRows) {
    SCOPED_TRACE(r.name);
    Unread(r);
    if (IsSkipped()) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Lines let through at most once a second.

std::chrono::nanoseconds now{};
std::chrono::nanoseconds Now() noexcept { return now; }

TEST(limited, OneLineASecondPerKindThenHowManyWereNotWritten) {
  struct step {
    int kind;
    int ms;     // on the clock given to both kinds
    bool full;  // standard error has no room when the line comes
    const char* message;
    const char* want;  // what is written, "" when nothing is
  };
  static constexpr step kSteps[] = {
      {0, 0, false, "a", "a"},
      {0, 10, false, "a", ""},
      {1, 500, false, "b", "b"},  // a kind of its own, whatever the other just did
      {0, 999, false, "a", ""},
      {0, 1000, false, "a", "a (2 more like it not written)"},
      {1, 1499, false, "b", ""},
      {0, 1500, false, "a", ""},
      {1, 1500, false, "b", "b (1 more like it not written)"},
      {0, 2000, false, "a", "a (1 more like it not written)"},
      {0, 2500, false, "a", ""},
      // Let through, but standard error has no room: the line and the one it spoke for are
      // counted with their kind, and not again by the log.
      {0, 3000, true, "a", ""},
      {0, 4000, false, "a", "a (2 more like it not written)"},
      {0, 9000, false, "a", "a"},
      {0, 9001, false, "a", ""},
      {0, 10000, false, "ends a line\n", "ends a line (1 more like it not written)"},
  };
  outcome o = InChild([] {
    int r = Stall();
    stdlog::limited kinds[2] = {stdlog::limited(Now), stdlog::limited(Now)};
    for (const step& s : kSteps) {
      if (s.full) Fill();
      now = std::chrono::milliseconds(s.ms);
      kinds[s.kind].Print(s.message);
      std::string got = Drain(r);
      if (s.full) got.erase(0, got.find_first_not_of('#'));
      Out(got + '\0');
    }
  });
  ASSERT_FALSE(o.hung);
  EXPECT_EQ(o.status, 0);
  std::vector<std::string> pieces = Pieces(o.out);
  ASSERT_EQ(pieces.size(), std::size(kSteps));
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const step& s = kSteps[i];
    SCOPED_TRACE(::testing::Message() << "kind " << s.kind << " at " << s.ms << " ms");
    std::vector<std::string> want;
    if (*s.want) want.emplace_back(s.want);
    EXPECT_EQ(Messages(pieces[i]), want);
  }
}

TEST(limited, ThreadsAtOnceGetOneLineThroughAndEveryOtherCounted) {
  constexpr int kThreads = 4, kEach = 500;
  outcome o = InChild([] {
    stdlog::limited kind(Now);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&kind] {
        for (int i = 0; i < kEach; ++i) kind.Print("busy");
      });
    for (auto& th : threads) th.join();
    now += 1s;
    kind.Print("busy");
  });
  ASSERT_FALSE(o.hung);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(Messages(o.err),
            (std::vector<std::string>{"busy", "busy (" + std::to_string(kThreads * kEach - 1) +
                                                  " more like it not written)"}));
}

}  // namespace
