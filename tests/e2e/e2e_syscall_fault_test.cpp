// System calls made to fail inside the running server with strace's fault injection: a failure on
// the serving path costs at most the connection it concerns, is logged only where the contract
// says so, and leaves no descriptor or busy thread behind; failing to listen stays fatal.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "e2e/harness.h"
#include "e2e/probe.h"

namespace {

using namespace e2e;
using namespace std::literals;

// Every request is 64 bytes long, so that a read of a power-of-two size ends between two requests
// and the server's next read, after a full one, is the peek (recv with MSG_PEEK) that is followed
// by a discard (MSG_TRUNC).
std::string Request(std::string_view method) {
  std::string r = std::string(method) + " /";
  const std::string_view tail = " HTTP/1.1\r\nHost: localhost:8000\r\n\r\n";
  r.append(64 - r.size() - tail.size(), 'p');
  return r.append(tail);
}

const std::string kGet = Request("GET");
const std::string kHead = Request("HEAD");

// Idle connections the server closes at most each time descriptors run short.
constexpr int kReapBatch = 32;

// ---------------------------------------------------------------------------------------------
// The table.

// What the server's contract makes of a call that fails.
enum class outcome {
  served,   // nothing shows: no connection lost, nothing logged
  dropped,  // the connection it concerns is closed, silently; every other is served
  backoff,  // accepting pauses (5 ms, doubling) with one log line per failure; nobody is lost
  reaped,   // as if out of descriptors: idle connections may be closed to make room, and a line
            // is logged (with a pause) only when none could be
  refused,  // a new connection no loop could take is closed, logged at most once a second; others
            // are served
  fatal,    // the process ends with status 1 and one time-stamped line
};

struct row {
  const char* call;   // as strace names it
  const char* error;  // an errno name
  outcome expect;
  const char* path = "";  // which use of the call, for the test's name
  // The first failing call counts from the end of start-up: 1 is the first call past what the
  // busiest thread made before the server was ready (strace counts per thread). A fatal row
  // counts from the start instead.
  int after = 1;
  int times = 1;  // failing calls per thread, `step` apart
  int step = 1;
  const char* mark = "";  // text a failed call's trace line must hold: the path this row is for
  bool crowd = false;     // the call is reached only by an idle crowd past a small descriptor limit
};

const row kRows[] = {
    // The accept loop on the main thread: three failures in a row, right after the first client.
    {.call = "accept4", .error = "EPERM", .expect = outcome::backoff, .times = 3},
    {.call = "accept4", .error = "ENOSR", .expect = outcome::backoff, .times = 3},
    {.call = "accept4", .error = "ESOCKTNOSUPPORT", .expect = outcome::backoff, .times = 3},
    {.call = "accept4", .error = "EPROTONOSUPPORT", .expect = outcome::backoff, .times = 3},
    {.call = "accept4", .error = "ENOBUFS", .expect = outcome::backoff, .times = 3},
    {.call = "accept4", .error = "ENOMEM", .expect = outcome::backoff, .times = 3},
    {.call = "accept4", .error = "ECONNABORTED", .expect = outcome::served, .times = 3},
    {.call = "accept4", .error = "EPROTO", .expect = outcome::served, .times = 3},
    {.call = "accept4", .error = "ETIMEDOUT", .expect = outcome::served, .times = 3},
    {.call = "accept4", .error = "EINTR", .expect = outcome::served, .times = 3},
    {.call = "accept4", .error = "EMFILE", .expect = outcome::reaped, .times = 3},
    {.call = "accept4", .error = "ENFILE", .expect = outcome::reaped, .times = 3},
    {.call = "listen", .error = "EADDRINUSE", .expect = outcome::fatal},
    // Socket reads on the loops (the main thread read the resolver's files at start-up).
    {.call = "read", .error = "ECONNRESET", .expect = outcome::dropped},
    {.call = "read", .error = "ETIMEDOUT", .expect = outcome::dropped},
    {.call = "read", .error = "ENOMEM", .expect = outcome::dropped},
    {.call = "read", .error = "EIO", .expect = outcome::dropped},
    {.call = "read", .error = "EINTR", .expect = outcome::served, .times = 3, .step = 2},
    // recv(2) is recvfrom: first a peek at what a pipelining client sent while its answers were
    // backed up, then the discard of what the peek let through.
    {.call = "recvfrom",
     .error = "ECONNRESET",
     .expect = outcome::dropped,
     .path = "peek",
     .mark = "MSG_PEEK"},
    {.call = "recvfrom",
     .error = "ETIMEDOUT",
     .expect = outcome::dropped,
     .path = "peek",
     .mark = "MSG_PEEK"},
    {.call = "recvfrom",
     .error = "ENOMEM",
     .expect = outcome::dropped,
     .path = "peek",
     .mark = "MSG_PEEK"},
    {.call = "recvfrom",
     .error = "EIO",
     .expect = outcome::dropped,
     .path = "peek",
     .mark = "MSG_PEEK"},
    {.call = "recvfrom",
     .error = "ECONNRESET",
     .expect = outcome::dropped,
     .path = "discard",
     .after = 2,
     .mark = "MSG_TRUNC"},
    {.call = "recvfrom",
     .error = "ENOMEM",
     .expect = outcome::dropped,
     .path = "discard",
     .after = 2,
     .mark = "MSG_TRUNC"},
    // send(2) is sendto; the second answer on each loop fails.
    {.call = "sendto", .error = "EPIPE", .expect = outcome::dropped, .after = 2},
    {.call = "sendto", .error = "ECONNRESET", .expect = outcome::dropped, .after = 2},
    {.call = "sendto", .error = "ENOBUFS", .expect = outcome::dropped, .after = 2},
    {.call = "sendto", .error = "ENOMEM", .expect = outcome::dropped, .after = 2},
    {.call = "sendto", .error = "EAGAIN", .expect = outcome::served, .after = 2},
    // The accepting thread registers each new connection with a loop (two in a row fail), and the
    // loop registers it again under the connection it makes (MOD); a loop also asks for
    // writability when a write falls short. ENOSPC is the limit on watches, which only an ADD can
    // reach.
    {.call = "epoll_ctl",
     .error = "ENOMEM",
     .expect = outcome::refused,
     .path = "add",
     .times = 2,
     .mark = "EPOLL_CTL_ADD"},
    {.call = "epoll_ctl",
     .error = "ENOSPC",
     .expect = outcome::refused,
     .path = "add",
     .times = 2,
     .mark = "EPOLL_CTL_ADD"},
    {.call = "epoll_ctl",
     .error = "ENOMEM",
     .expect = outcome::refused,
     .path = "mod",
     .mark = "EPOLL_CTL_MOD"},
    // The accepting thread's eventfd wake-ups, which ask the loops to close idle connections: the
    // first two are lost.
    {.call = "write",
     .error = "EAGAIN",
     .expect = outcome::reaped,
     .path = "wake",
     .times = 2,
     .mark = ", 8)",
     .crowd = true},
    {.call = "epoll_wait", .error = "EINTR", .expect = outcome::served, .times = 20, .step = 2},
};

int Errno(std::string_view name) {
  static const std::pair<std::string_view, int> known[] = {
      {"EPERM", EPERM},
      {"ECONNABORTED", ECONNABORTED},
      {"EPROTO", EPROTO},
      {"ETIMEDOUT", ETIMEDOUT},
      {"ENOBUFS", ENOBUFS},
      {"ENOMEM", ENOMEM},
      {"EMFILE", EMFILE},
      {"ENFILE", ENFILE},
      {"EINTR", EINTR},
      {"EADDRINUSE", EADDRINUSE},
      {"ECONNRESET", ECONNRESET},
      {"EIO", EIO},
      {"EPIPE", EPIPE},
      {"EAGAIN", EAGAIN},
      {"ENOSPC", ENOSPC},
      {"ENOSR", ENOSR},
      {"ESOCKTNOSUPPORT", ESOCKTNOSUPPORT},
      {"EPROTONOSUPPORT", EPROTONOSUPPORT},
  };
  for (const auto& [n, e] : known)
    if (n == name) return e;
  return 0;
}

// The text the server gives for an error number.
std::string Reason(int err) { return std::system_category().message(err); }

std::string Name(const row& r) {
  std::string s = std::string(r.call) + "_" + r.error;
  if (*r.path) s += "_"s + r.path;
  return s;
}

void PrintTo(const row& r, std::ostream* os) { *os << Name(r); }

// ---------------------------------------------------------------------------------------------
// strace.

bool HaveStrace() { return ::access(OnPath("strace").c_str(), X_OK) == 0; }

// A directory of our own for the traces, removed after the last row.
const std::string& TraceRoot() {
  static const std::string root = [] {
    std::string t = (std::filesystem::temp_directory_path() / "e2e-syscall.XXXXXX").string();
    return ::mkdtemp(t.data()) ? t : std::string();
  }();
  return root;
}

// strace in front of the server. -D leaves the server our own child (strace watches it from a
// grandchild), so its PID, exit status and /proc entries are the server's; -ff writes one file
// per thread, named after it, so nothing is split by another thread's lines.
std::vector<std::string> Strace(const std::string& dir, const std::string& trace,
                                const std::string& inject = "") {
  std::vector<std::string> p = {"strace", "-D",       "-ff", "-qq",           "--seccomp-bpf",
                                "-o",     dir + "/t", "-e",  "trace=" + trace};
  if (!inject.empty()) {
    p.push_back("-e");
    p.push_back("inject=" + inject);
  }
  p.push_back("--");
  return p;
}

// What strace has written so far, per thread.
std::map<long, std::vector<std::string>> Trace(const std::string& dir) {
  std::map<long, std::vector<std::string>> all;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = f.path().filename().string();
    if (name.rfind("t.", 0) != 0) continue;
    std::ifstream in(f.path());
    auto& lines = all[std::atol(name.c_str() + 2)];
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return all;
}

// The failed calls strace made up, per thread.
std::map<long, std::vector<std::string>> Injected(const std::string& dir) {
  auto all = Trace(dir);
  std::map<long, std::vector<std::string>> out;
  for (auto& [tid, lines] : all)
    for (auto& l : lines)
      if (l.find("(INJECTED)") != std::string::npos) out[tid].push_back(l);
  return out;
}

std::size_t Count(const std::map<long, std::vector<std::string>>& by, std::string_view mark = "") {
  std::size_t n = 0;
  for (const auto& [tid, lines] : by)
    for (const auto& l : lines) n += l.find(mark) != std::string::npos;
  return n;
}

std::string Show(const std::map<long, std::vector<std::string>>& by) {
  std::string s;
  for (const auto& [tid, lines] : by)
    for (const auto& l : lines) s += "\n  [" + std::to_string(tid) + "] " + l;
  return s.empty() ? " none" : s;
}

const char* const kCalls[] = {"accept4",   "read",  "recvfrom",   "sendto",
                              "epoll_ctl", "write", "epoll_wait", "listen"};

// How often the busiest thread has made each call by the time the server accepts and has dealt
// with the readiness probe. A failure set later than that lands on the serving path.
const std::map<std::string, int>& StartUp() {
  static const std::map<std::string, int> counts = [] {
    std::map<std::string, int> n;
    std::string dir = TraceRoot() + "/start";
    std::filesystem::create_directories(dir);
    std::string calls;
    for (const char* c : kCalls) calls += (calls.empty() ? "" : ",") + std::string(c);
    launch how;
    how.prefix = Strace(dir, calls);
    server srv(how);
    if (!srv.Ready()) {
      ADD_FAILURE() << "the server never got ready under strace; " << srv.Describe();
      return n;
    }
    std::this_thread::sleep_for(300ms);
    for (const auto& [tid, lines] : Trace(dir)) {
      std::map<std::string, int> mine;
      for (const auto& l : lines) {
        std::size_t paren = l.find('(');
        if (paren != std::string::npos) ++mine[l.substr(0, paren)];
      }
      for (const auto& [call, k] : mine) n[call] = std::max(n[call], k);
    }
    return n;
  }();
  return counts;
}

// strace's when= for a row.
std::string When(const row& r) {
  int first = r.after;
  if (r.expect != outcome::fatal && StartUp().count(r.call)) first += StartUp().at(r.call);
  if (r.times <= 1) return std::to_string(first);
  int last = first + (r.times - 1) * r.step;
  return std::to_string(first) + ".." + std::to_string(last) +
         (r.step > 1 ? "+" + std::to_string(r.step) : "");
}

// ---------------------------------------------------------------------------------------------
// Clients that tell a connection the server ended apart from a wrong or missing answer: only
// the second is a failure in itself.

// A connection to the server, with a small receive window when `narrow`: set before connecting,
// so the window is small from the start and answers back up at the server, not in our buffers.
int Connect(bool narrow) {
  if (!narrow) return Dial("127.0.0.1", kPort);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(kPort);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0) return fd;
  int err = errno;
  if (err == EINPROGRESS && Await(fd, POLLOUT, steady::now() + kPatience) != 0) {
    socklen_t n = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n);
    if (err == 0) return fd;
  }
  ::close(fd);
  errno = err == EINPROGRESS ? ETIMEDOUT : err;
  return -1;
}

// How an exchange ended: every answer came, the server ended the connection first (those that
// came were right), or a failure was recorded (a wrong answer, or none in time).
enum class fate { answered, cut, wrong };

void PrintTo(fate f, std::ostream* os) {
  *os << (f == fate::answered ? "answered" : f == fate::cut ? "cut" : "wrong");
}

class peer {
 public:
  explicit peer(bool narrow = false) : fd_(Connect(narrow)) {
    if (fd_ < 0) ADD_FAILURE() << "cannot connect: " << std::strerror(errno);
  }
  ~peer() { Close(); }
  peer(peer&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  peer& operator=(peer&& o) noexcept {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    buf_ = std::move(o.buf_);
    return *this;
  }

  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  // Sends all of `bytes`; while the socket is full, takes in what comes back when `drain` says
  // so, and otherwise leaves the server's answers backed up.
  fate Put(std::string_view bytes, const std::string& who, bool drain = true) {
    if (fd_ < 0) return fate::wrong;
    auto deadline = steady::now() + kPatience;
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return fate::cut;
      if (n < 0 && errno != EAGAIN) {
        ADD_FAILURE() << who << ": send: " << std::strerror(errno);
        return fate::wrong;
      }
      short ev = Await(fd_, drain ? POLLOUT | POLLIN : POLLOUT, deadline);
      if (ev == 0) {
        ADD_FAILURE() << who << ": the server took no more requests in " << kPatience.count()
                      << " ms (" << bytes.size() << " bytes left)";
        return fate::wrong;
      }
      if (ev & (POLLHUP | POLLERR)) return fate::cut;
      if (ev & POLLIN) {
        int got = Fill();
        if (got == 0 || (got < 0 && errno == ECONNRESET)) return fate::cut;
        if (got < 0 && errno != EAGAIN) {
          ADD_FAILURE() << who << ": receive: " << std::strerror(errno);
          return fate::wrong;
        }
      }
    }
    return fate::answered;
  }

  // Reads one answer per entry of `head` (true for a HEAD request), in order: each a listing.
  fate Take(const std::vector<bool>& head, const std::string& who, milliseconds limit = kPatience) {
    if (fd_ < 0) return fate::wrong;
    auto deadline = steady::now() + limit;
    for (std::size_t i = 0; i < head.size();) {
      std::string why;
      std::size_t used = Answer(head[i], why);
      if (!why.empty()) {
        ADD_FAILURE() << who << ", answer " << i << (head[i] ? " (to a HEAD)" : "") << ": " << why
                      << ": \"" << Visible(buf_) << '"';
        return fate::wrong;
      }
      if (used > 0) {
        buf_.erase(0, used);
        ++i;
        continue;
      }
      if (Await(fd_, POLLIN, deadline) == 0) {
        ADD_FAILURE() << who << ": no answer " << i << " of " << head.size() << " within "
                      << limit.count() << " ms; had \"" << Visible(buf_) << '"';
        return fate::wrong;
      }
      int got = Fill();
      if (got == 0 || (got < 0 && errno == ECONNRESET)) return fate::cut;
      if (got < 0 && errno != EAGAIN && errno != EINTR) {
        ADD_FAILURE() << who << ": receive: " << std::strerror(errno);
        return fate::wrong;
      }
    }
    return fate::answered;
  }

  // Bytes that came after every answer asked for, within `wait`.
  std::string Extra(milliseconds wait) {
    auto deadline = steady::now() + wait;
    while (Await(fd_, POLLIN, deadline) != 0 && Fill() > 0) {
    }
    return std::exchange(buf_, {});
  }

 private:
  // One read: >0 bytes, 0 at the end of the stream, -1 with errno set.
  int Fill() {
    char chunk[64 * 1024];
    for (;;) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) buf_.append(chunk, static_cast<std::size_t>(n));
      if (n >= 0) return static_cast<int>(n);
      if (errno != EINTR) return -1;
    }
  }

  // The length of the listing (or its head) at the front of the buffer, 0 when it is not all
  // here; `why` says what is wrong with it.
  std::size_t Answer(bool head, std::string& why) const {
    static constexpr std::string_view ok = "HTTP/1.1 200 OK\r\n";
    if (buf_.compare(0, std::min(buf_.size(), ok.size()), ok.substr(0, buf_.size())) != 0) {
      why = "not a 200 OK";
      return 0;
    }
    std::size_t end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    std::string fields = buf_.substr(0, end + 2);
    std::transform(fields.begin(), fields.end(), fields.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (fields.find("\r\ncontent-length: 27\r\n") == std::string::npos) {
      why = "no Content-Length: 27";
      return 0;
    }
    std::size_t start = end + 4;
    if (head) return start;
    if (buf_.size() < start + kShoes.size() + kSocks.size()) return 0;
    if (!IsListingBody(std::string_view(buf_).substr(start, kShoes.size() + kSocks.size()))) {
      why = "not the listing";
      return 0;
    }
    return start + kShoes.size() + kSocks.size();
  }

  int fd_ = -1;
  std::string buf_;
};

// The clients of one row and what became of them.
struct traffic {
  std::vector<peer> kept;        // keep-alive clients
  int cut = 0;                   // exchanges the server ended before their answers
  int answered = 0;              // answers received and right
  std::vector<std::string> who;  // whose exchanges were cut

  // Tallies one exchange.
  fate Count(fate f, const std::string& whose, std::size_t answers) {
    if (f == fate::cut) {
      ++cut;
      who.push_back(whose);
    }
    if (f == fate::answered) answered += static_cast<int>(answers);
    return f;
  }
};

fate Ask(traffic& t, peer& p, const batch& b, const std::string& who) {
  fate f = p.Put(b.bytes, who);
  if (f == fate::answered) f = p.Take(b.head, who);
  return t.Count(f, who, b.head.size());
}

// Each keep-alive client asks once more. One that finds its connection ended connects again and
// asks again; either way it starts the next round on a live connection.
bool KeepAlive(traffic& t) {
  static const batch one = Batch(1, kGet, kHead);
  for (std::size_t i = 0; i < t.kept.size(); ++i) {
    std::string who = "keep-alive client " + std::to_string(i);
    fate f = Ask(t, t.kept[i], one, who);
    if (f == fate::cut) {
      t.kept[i] = peer();
      f = Ask(t, t.kept[i], one, who + " on a new connection");
    }
    if (f == fate::cut) t.kept[i] = peer();
    if (f == fate::wrong) return false;
  }
  return true;
}

// Requests on a new connection, which then closes.
bool Fresh(traffic& t, const batch& b, const std::string& who) {
  peer p;
  return Ask(t, p, b, who) != fate::wrong;
}

// A client that pipelines more than its window lets back: the server's writes fall short (EAGAIN,
// then EPOLL_CTL_MOD for writability) and it stops parsing. The second part, more than 64 KiB
// sent while the server is stuck, waits in the kernel until the server reads a full 64 KiB of it,
// after which it peeks at the rest.
class laggard {
 public:
  explicit laggard(std::string who) : who_(std::move(who)), p_(true) {
    std::string_view all = Requests().bytes, first = all.substr(0, 600 * kGet.size());
    sent_ = p_.Put(first, who_, false);
    if (sent_ != fate::answered) return;
    std::this_thread::sleep_for(20ms);
    sent_ = p_.Put(all.substr(first.size()), who_, false);
  }

  // Reads every answer; the connection must then be quiet.
  fate Finish(traffic& t) {
    const batch& all = Requests();
    fate f = sent_ == fate::answered ? p_.Take(all.head, who_, 20s) : sent_;
    if (f == fate::answered) {
      std::string extra = p_.Extra(50ms);
      EXPECT_EQ(Visible(extra), "") << who_ << ": answers to requests never sent";
      if (!extra.empty()) f = fate::wrong;
    }
    return t.Count(f, who_, all.head.size());
  }

 private:
  static const batch& Requests() {
    static const batch b = Batch(1700, kGet, kHead);
    return b;
  }

  std::string who_;
  peer p_;
  fate sent_ = fate::wrong;
};

// One round of what a busy server sees: keep-alive clients, a client that piles up answers, and
// a new connection.
bool Round(traffic& t) {
  static const batch one = Batch(1, kGet, kHead);
  if (!KeepAlive(t)) return false;
  if (laggard("pipelining client").Finish(t) == fate::wrong) return false;
  return Fresh(t, one, "new connection");
}

// ---------------------------------------------------------------------------------------------

class syscall_fault : public ::testing::TestWithParam<row> {
 public:
  static void TearDownTestSuite() {
    std::error_code ec;
    if (!TraceRoot().empty()) std::filesystem::remove_all(TraceRoot(), ec);
  }

 protected:
  void SetUp() override {
    if (const char* wrap = std::getenv("PRICELIST_E2E_WRAP"); wrap && *wrap)
      GTEST_SKIP() << "the server already runs under " << wrap << "; ptrace cannot nest";
    if (!HaveStrace()) GTEST_SKIP() << "strace is not installed (tools/deps.sh test)";
    ASSERT_FALSE(TraceRoot().empty()) << "mkdtemp: " << std::strerror(errno);
    ASSERT_FALSE(StartUp().empty()) << "start-up could not be measured under strace";
  }
};

TEST_P(syscall_fault, CostsAtMostItsConnection) {
  const row& r = GetParam();
  const int err = Errno(r.error);
  ASSERT_NE(err, 0) << r.error;
  const std::string when = When(r);
  const std::string dir = TraceRoot() + "/" + Name(r);
  std::filesystem::create_directories(dir);
  launch how;
  how.prefix = Strace(dir, r.call, std::string(r.call) + ":error=" + r.error + ":when=" + when);
  if (r.crowd) {
    how.nofile = 256;
    ASSERT_GE(RaiseFileLimit(), 900u);
  }
  SCOPED_TRACE("strace -e inject="s + r.call + ":error=" + r.error + ":when=" + when);
  server srv(how);
  auto injected = [&] { return Injected(dir); };
  auto fired = [&] { return Count(injected(), r.mark) > 0; };

  // ---- A fatal failure: at start-up, and nothing else.
  if (r.expect == outcome::fatal) {
    EXPECT_FALSE(srv.Ready(3s)) << "the server served after " << r.call << " failed";
    std::optional<int> st = srv.Exit(10s);
    ASSERT_TRUE(st) << "the server did not exit; " << srv.Describe();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << srv.Describe();
    const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp 127\.0\.0\.1:8000: )"s +
                          r.call + ": " + Reason(err) + "\n");
    EXPECT_TRUE(std::regex_match(srv.Stderr(), line)) << srv.Describe();
    EXPECT_EQ(srv.Stdout(), "");
    EXPECT_EQ(Count(injected()), 1u) << Show(injected());
    return;
  }

  ASSERT_TRUE(srv.Ready()) << "the server never accepted; " << srv.Describe()
                           << "; failed calls:" << Show(injected());
  const pid_t pid = srv.pid();
  const long files = QuietFiles(pid, 150ms);
  ASSERT_GT(files, 0);
  auto trouble = [&] { return srv.Describe() + "\nfailed calls:" + Show(injected()); };

  // ---- Before the failure and while it happens: rounds of traffic until it has.
  traffic t;
  for (int i = 0; i < 4; ++i) t.kept.emplace_back();
  int rounds = 0;
  for (auto until = steady::now() + 30s;
       r.crowd ? rounds < 2 : !fired() && rounds < 300 && steady::now() < until; ++rounds) {
    ASSERT_TRUE(Round(t)) << "round " << rounds << "; " << trouble();
    ASSERT_TRUE(srv.Running()) << "the server died; " << trouble();
  }

  // ---- After it: keep-alive, pipelined and new clients beside one that does not read for a
  // while.
  {
    static const batch twenty = Batch(20, kGet, kHead);
    static const batch one = Batch(1, kGet, kHead);
    auto since = steady::now();
    laggard lazy("client that does not read for a while");
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(KeepAlive(t)) << trouble();
    ASSERT_TRUE(Fresh(t, twenty, "pipelining client")) << trouble();
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(Fresh(t, one, "new connection")) << trouble();
    std::this_thread::sleep_until(since + 300ms);
    ASSERT_NE(lazy.Finish(t), fate::wrong) << trouble();
    ASSERT_TRUE(srv.Running()) << "the server died; " << trouble();
  }
  t.kept.clear();

  // An idle crowd more than twice what the server may hold makes it close idle connections.
  std::vector<peer> crowd;
  if (r.crowd) {
    crowd.reserve(600);
    for (int i = 0; i < 600; ++i) crowd.emplace_back();
    for (auto until = steady::now() + 5s; !fired() && steady::now() < until;)
      std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fired()) << "the traffic never reached the failing call (" << rounds << " rounds); "
                       << trouble();

  // ---- Fresh clients after the failure are served.
  {
    static const batch one = Batch(1, kGet, kHead);
    int served = 0;
    for (int i = 0; i < 40 && served < 10; ++i) {
      peer p;
      fate f = Ask(t, p, one, "fresh client " + std::to_string(served));
      ASSERT_NE(f, fate::wrong) << trouble();
      served += f == fate::answered;
    }
    EXPECT_EQ(served, 10) << trouble();
  }
  crowd.clear();
  ASSERT_TRUE(srv.Running()) << "the server died; " << trouble();

  // ---- Nothing left behind: descriptors, and a loop that spins.
  EXPECT_LE(SettleFiles(pid, files, 10s), files) << "descriptors held after every client left";
  double cpu = CpuSeconds(pid);
  auto start = steady::now();
  std::this_thread::sleep_for(1s);
  double spent = CpuSeconds(pid) - cpu;
  double took = std::chrono::duration<double>(steady::now() - start).count();
  EXPECT_LE(spent, 0.02 * took) << "a quiet server used " << spent * 1000 << " ms of CPU in "
                                << took * 1000 << " ms";

  // ---- Who was cut, and what was said.
  auto failed = injected();
  std::size_t n = Count(failed);
  std::string err_text = srv.Stderr();
  std::string cut_who;
  for (auto& w : t.who) cut_who += "\n  " + w;
  switch (r.expect) {
    case outcome::served:
    case outcome::backoff:
      EXPECT_EQ(t.cut, 0) << "connections lost:" << cut_who << "\nfailed calls:" << Show(failed);
      break;
    case outcome::dropped:
    case outcome::refused:
      EXPECT_LE(static_cast<std::size_t>(t.cut), n)
          << "more connections lost than calls failed:" << cut_who
          << "\nfailed calls:" << Show(failed);
      break;
    case outcome::reaped:
      EXPECT_LE(static_cast<std::size_t>(t.cut), kReapBatch * n) << cut_who;
      break;
    case outcome::fatal:
      break;
  }

  std::vector<std::string> lines;
  for (std::size_t at = 0, end; at < err_text.size(); at = end + 1) {
    end = err_text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "unfinished line: " << Visible(err_text.substr(at));
    lines.push_back(err_text.substr(at, end - at));
  }
  const std::string stamp = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";
  auto pauses = [&](int reason) {
    const std::regex one(stamp + "http: accept error: accept4: " + Reason(reason) +
                         R"(; retrying in (\d+)ms)");
    std::vector<long> ms;
    for (const auto& l : lines) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(l, m, one)) << Visible(l);
      if (!m.empty()) ms.push_back(std::stol(m[1]));
    }
    // Failures in a row: 5 ms, doubling up to a second.
    for (std::size_t i = 0; i < ms.size(); ++i)
      EXPECT_EQ(ms[i], i == 0 ? 5 : std::min(2 * ms[i - 1], 1000L)) << "pause " << i;
    return ms.size();
  };
  switch (r.expect) {
    case outcome::served:
    case outcome::dropped:
      EXPECT_EQ(Visible(err_text, 4000), "") << "diagnostics where the contract has none";
      break;
    case outcome::backoff:
      EXPECT_EQ(pauses(err), n) << "one line per failed accept; " << Visible(err_text, 4000);
      break;
    case outcome::reaped:
      EXPECT_LE(pauses(std::string_view(r.call) == "accept4" ? err : EMFILE), n)
          << Visible(err_text, 4000);
      break;
    case outcome::refused: {
      // At most one line a second, saying how many like it were not written.
      const std::regex one(stamp + "http: cannot serve a new connection: " + Reason(err) +
                           R"(( \(\d+ more like it not written\))?)");
      for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, one)) << Visible(l);
      EXPECT_LE(lines.size(), n) << "more lines than connections lost; " << Visible(err_text, 4000);
      EXPECT_LE(lines.size(), 2u) << "more than a line a second; " << Visible(err_text, 4000);
      if (t.cut > 0) {
        EXPECT_GE(lines.size(), 1u) << "a connection lost without a word";
      }
      break;
    }
    case outcome::fatal:
      break;
  }
  EXPECT_EQ(srv.Stdout(), "");
  std::printf(
      "[ figure   ] %s when=%s: %zu calls failed; %d rounds, %d answers, %d cut, %zu log "
      "lines\n",
      Name(r).c_str(), when.c_str(), n, rounds, t.answered, t.cut, lines.size());
  std::fflush(stdout);
}

INSTANTIATE_TEST_SUITE_P(Rows, syscall_fault, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<row>& i) { return Name(i.param); });

}  // namespace
