// What the end-to-end tests share: a private network namespace, the real server binary as a child
// process, and a raw-socket client that parses responses byte for byte, never waiting unbounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace e2e {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

inline constexpr int kPort = 8000;
// How long any single exchange may take before the test calls it a hang. Generous, so that a
// sanitizer build on a busy machine never trips it.
inline constexpr milliseconds kPatience = 5s;

// The listing in the order the server is free to choose; both lines, each exactly once.
inline constexpr std::string_view kShoes = "shoes: $50.00\n";
inline constexpr std::string_view kSocks = "socks: $5.00\n";
inline constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// ---------------------------------------------------------------------------------------------
// Isolation. Runs before main, while the process still has one thread, so that every server
// forked later lands in the same private namespace with its own free port 8000.

inline bool Isolate() {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr,
                 "e2e: no private network namespace (unshare: %s); using the host's "
                 "loopback, where port 8000 must be free\n",
                 std::strerror(errno));
    return false;
  }
  // A new namespace starts with its loopback down; nothing could connect.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (up) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!up) std::fprintf(stderr, "e2e: cannot bring up lo: %s\n", std::strerror(errno));
  if (s >= 0) ::close(s);
  return up;
}

inline const bool isolated = Isolate();

// ---------------------------------------------------------------------------------------------
// Sockets.

inline milliseconds Left(steady::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - steady::now());
  return left < 0ms ? 0ms : left;
}

// Waits for `events` on `fd` until `deadline`; the revents, or 0 on timeout.
inline short Await(int fd, short events, steady::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(Left(deadline).count()));
    if (n > 0) return p.revents;
    if (n == 0) return 0;
    if (errno != EINTR) return POLLERR;
  }
}

// A non-blocking TCP connection to host:port, or -1 with errno set.
inline int Dial(const std::string& host, int port, milliseconds limit = kPatience) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* in4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) == 1) {
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *in4;
  } else if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    len = sizeof *in6;
  } else {
    errno = EINVAL;
    return -1;
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Each send leaves as its own segment, so a request sent in pieces arrives in pieces.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0) return fd;
  if (errno == EINPROGRESS) {
    if (Await(fd, POLLOUT, steady::now() + limit) != 0) {
      int err = 0;
      socklen_t n = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n);
      if (err == 0) return fd;
      errno = err;
    } else {
      errno = ETIMEDOUT;
    }
  }
  int err = errno;
  ::close(fd);
  errno = err;
  return -1;
}

// Shows bytes with their line ends and control bytes visible, for failure messages.
inline std::string Visible(std::string_view s, std::size_t max = 600) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < max; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > max) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

inline bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// ---------------------------------------------------------------------------------------------
// Responses.

struct response {
  std::string version;  // "HTTP/1.1"; empty when nothing parseable arrived
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  std::string raw;  // every byte of the response as it arrived

  // The value of the first field called `name` (any case).
  std::optional<std::string> Field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (SameText(n, name)) return v;
    return std::nullopt;
  }
  std::size_t Count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        fields.begin(), fields.end(), [&](const auto& f) { return SameText(f.first, name); }));
  }
};

inline void PrintTo(const response& r, std::ostream* os) { *os << '"' << Visible(r.raw) << '"'; }

enum class close_kind { eof, reset, timeout, error };

inline const char* Name(close_kind k) {
  switch (k) {
    case close_kind::eof:
      return "a clean close (EOF)";
    case close_kind::reset:
      return "a reset";
    case close_kind::timeout:
      return "no close in time";
    case close_kind::error:
      return "a socket error";
  }
  return "?";
}

inline void PrintTo(close_kind k, std::ostream* os) { *os << Name(k); }

// How a connection ended, and whatever arrived before it did.
struct ending {
  close_kind kind = close_kind::timeout;
  std::string extra;
};

// A raw HTTP/1.1 client on one connection. Every wait is bounded; running out of patience or
// receiving something that is not HTTP records a test failure and returns an empty response.
class client {
 public:
  client() : client("127.0.0.1", kPort) {}
  client(const std::string& host, int port) {
    fd_ = Dial(host, port);
    if (fd_ < 0)
      ADD_FAILURE() << "cannot connect to " << host << ":" << port << ": " << std::strerror(errno);
  }
  ~client() { Close(); }
  client(client&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}
  client& operator=(client&&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  // Sends all of `bytes`; false (and a failure) when the connection broke or stalled.
  bool Send(std::string_view bytes, milliseconds limit = kPatience) {
    auto deadline = steady::now() + limit;
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Await(fd_, POLLOUT, deadline) != 0)
        continue;
      ADD_FAILURE() << "send failed with " << bytes.size() << " bytes left: "
                    << (n < 0 && errno != EAGAIN ? std::strerror(errno) : "stalled");
      return false;
    }
    return true;
  }

  // Sends `bytes` in pieces of `piece` bytes, pausing `gap` between them, so the server sees
  // the request arrive over many reads.
  bool SendPieces(std::string_view bytes, std::size_t piece, milliseconds gap = 0ms) {
    while (!bytes.empty()) {
      std::size_t n = std::min(piece, bytes.size());
      if (!Send(bytes.substr(0, n))) return false;
      bytes.remove_prefix(n);
      if (gap > 0ms && !bytes.empty()) std::this_thread::sleep_for(gap);
    }
    return true;
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  // The next response; one to a HEAD request has no body whatever its Content-Length says.
  response Read(milliseconds limit = kPatience) { return Next(false, limit); }
  response ReadHead(milliseconds limit = kPatience) { return Next(true, limit); }

  // Reads until the peer closes; what arrived first is in `extra`.
  ending ReadEnd(milliseconds limit = kPatience) {
    auto deadline = steady::now() + limit;
    ending e;
    for (;;) {
      int got = Fill(deadline);
      if (got > 0) continue;
      e.kind = got == 0              ? close_kind::eof
               : got == -2           ? close_kind::timeout
               : errno == ECONNRESET ? close_kind::reset
                                     : close_kind::error;
      break;
    }
    e.extra = std::exchange(buf_, {});
    return e;
  }

  // Whatever arrives within `wait`, including bytes already buffered; it stops early only at
  // the end of the stream.
  std::string Gather(milliseconds wait) {
    auto deadline = steady::now() + wait;
    while (Fill(deadline) > 0) {
    }
    return std::exchange(buf_, {});
  }

  // Keeps whatever arrives within `wait` for later Reads, so a client can drain the socket
  // while it is still sending.
  void Receive(milliseconds wait) {
    auto deadline = steady::now() + wait;
    while (Fill(deadline) > 0) {
    }
  }

  // Bytes received but not yet parsed into a response.
  const std::string& pending() const { return buf_; }

 private:
  // Reads once when data comes before `deadline`: >0 bytes read, 0 at EOF, -1 on error (errno
  // set), -2 on timeout.
  int Fill(steady::time_point deadline) {
    if (fd_ < 0) {
      errno = EBADF;
      return -1;
    }
    for (;;) {
      char chunk[64 * 1024];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<std::size_t>(n));
        return static_cast<int>(n);
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      if (Await(fd_, POLLIN, deadline) == 0) return -2;
    }
  }

  response Next(bool head, milliseconds limit) {
    auto deadline = steady::now() + limit;
    bool eof = false;
    for (;;) {
      response r;
      std::string why;
      std::size_t used = Parse(head, eof, r, why);
      if (!why.empty()) {
        ADD_FAILURE() << "not an HTTP response (" << why << "): \"" << Visible(buf_) << '"';
        buf_.clear();
        return {};
      }
      if (used > 0) {
        r.raw = buf_.substr(0, used);
        buf_.erase(0, used);
        return r;
      }
      if (eof) {
        ADD_FAILURE() << "connection closed before a whole response; had \"" << Visible(buf_)
                      << '"';
        return {};
      }
      int got = Fill(deadline);
      if (got == 0) eof = true;
      if (got == -1 || got == -2) {
        ADD_FAILURE() << (got == -2
                              ? "no whole response within " + std::to_string(limit.count()) + " ms"
                              : std::string("receive failed: ") + std::strerror(errno))
                      << "; had \"" << Visible(buf_) << '"';
        return {};
      }
    }
  }

  // Length of the response at the front of buf_, 0 when it is not all here yet; sets `why`
  // when the bytes cannot be a response at all.
  std::size_t Parse(bool head, bool eof, response& r, std::string& why) const {
    // Check the status line as soon as it could be complete, so garbage fails fast.
    std::size_t eol = buf_.find("\r\n");
    std::string_view line = std::string_view(buf_).substr(0, eol);
    static const std::regex status(R"(HTTP/1\.[01] [1-5]\d\d [^\r\n]*)");
    if (eol == std::string::npos) {
      if (buf_.size() >= 12 && buf_.compare(0, 7, "HTTP/1.") != 0) why = "bad status line";
      return 0;
    }
    if (!std::regex_match(line.begin(), line.end(), status)) {
      why = "bad status line";
      return 0;
    }
    std::size_t end = buf_.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    r.version = std::string(line.substr(0, 8));
    r.status = std::stoi(std::string(line.substr(9, 3)));
    r.reason = std::string(line.substr(13 > line.size() ? line.size() : 13));
    std::size_t at = eol + 2;
    while (at < end + 2) {
      std::size_t next = buf_.find("\r\n", at);
      std::string_view f = std::string_view(buf_).substr(at, next - at);
      std::size_t colon = f.find(':');
      if (colon == std::string_view::npos || colon == 0 || f.find_first_of(" \t") < colon) {
        why = "bad field line";
        return 0;
      }
      std::string_view v = f.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      r.fields.emplace_back(std::string(f.substr(0, colon)), std::string(v));
      at = next + 2;
    }
    std::size_t start = end + 4;
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return start;
    std::optional<std::string> cl = r.Field("Content-Length");
    if (!cl) {
      if (!eof) return 0;  // delimited by the close
      r.body = buf_.substr(start);
      return buf_.size();
    }
    if (cl->empty() || cl->find_first_not_of("0123456789") != std::string::npos ||
        cl->size() > 12) {
      why = "bad Content-Length";
      return 0;
    }
    std::size_t n = std::stoull(*cl);
    if (buf_.size() - start < n) return 0;
    r.body = buf_.substr(start, n);
    return start + n;
  }

  int fd_ = -1;
  std::string buf_;
};

// ---------------------------------------------------------------------------------------------
// Checks on responses, as assertion results so a failure points at the calling line.

// A Date in IMF-fixdate form, with a weekday that fits its date, within two minutes of ours.
inline ::testing::AssertionResult IsFreshDate(const std::string& v) {
  static const std::regex fixdate(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), (\d\d) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
      R"((\d{4}) (\d\d):(\d\d):(\d\d) GMT)");
  std::smatch m;
  if (!std::regex_match(v, m, fixdate)) return ::testing::AssertionFailure() << "Date " << v;
  using namespace std::chrono;
  static constexpr std::string_view days = "SunMonTueWedThuFriSat";
  static constexpr std::string_view months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  year_month_day ymd{year{std::stoi(m[4])},
                     month{static_cast<unsigned>(months.find(m[3].str()) / 3 + 1)},
                     day{static_cast<unsigned>(std::stoi(m[2]))}};
  if (!ymd.ok()) return ::testing::AssertionFailure() << "Date names no real day: " << v;
  sys_days d{ymd};
  if (weekday{d}.c_encoding() != days.find(m[1].str()) / 3)
    return ::testing::AssertionFailure() << "Date has the wrong weekday: " << v;
  auto at = d + hours{std::stoi(m[5])} + minutes{std::stoi(m[6])} + seconds{std::stoi(m[7])};
  auto off = duration_cast<seconds>(system_clock::now() - at).count();
  if (off < -120 || off > 120)
    return ::testing::AssertionFailure() << "Date " << v << " is " << off << " s off our clock";
  return ::testing::AssertionSuccess();
}

// The head of a listing: 200, Content-Length 27, the text type, a fresh Date, and no field
// beyond those and Connection, none repeated.
inline ::testing::AssertionResult IsListingHead(const response& r,
                                                std::string_view version = "HTTP/1.1") {
  auto fail = [&] { return ::testing::AssertionFailure() << "\"" << Visible(r.raw) << "\": "; };
  if (r.version != version || r.status != 200 || r.reason != "OK")
    return fail() << "want " << version << " 200 OK";
  for (const auto& [name, value] : r.fields) {
    bool known = SameText(name, "Content-Length") || SameText(name, "Content-Type") ||
                 SameText(name, "Date") || SameText(name, "Connection");
    if (!known) return fail() << "unexpected field " << name;
    if (r.Count(name) != 1) return fail() << name << " repeated";
  }
  if (r.Field("Content-Length") != "27") return fail() << "want Content-Length: 27";
  if (r.Field("Content-Type") != kTextType) return fail() << "want Content-Type: " << kTextType;
  if (!r.Field("Date")) return fail() << "no Date";
  if (auto ok = IsFreshDate(*r.Field("Date")); !ok) return fail() << ok.message();
  return ::testing::AssertionSuccess();
}

inline bool IsListingBody(std::string_view b) {
  return b.size() == kShoes.size() + kSocks.size() &&
         ((b.substr(0, kShoes.size()) == kShoes && b.substr(kShoes.size()) == kSocks) ||
          (b.substr(0, kSocks.size()) == kSocks && b.substr(kSocks.size()) == kShoes));
}

// A whole listing: the head above and the two price lines in either order.
inline ::testing::AssertionResult IsListing(const response& r,
                                            std::string_view version = "HTTP/1.1") {
  if (auto ok = IsListingHead(r, version); !ok) return ok;
  if (!IsListingBody(r.body))
    return ::testing::AssertionFailure() << "body \"" << Visible(r.body) << "\"";
  return ::testing::AssertionSuccess();
}

// A refusal: the status, "Connection: close", and a short plain-text body that names it.
inline ::testing::AssertionResult IsRefusal(const response& r, int status) {
  auto fail = [&] { return ::testing::AssertionFailure() << "\"" << Visible(r.raw) << "\": "; };
  if (r.status != status) return fail() << "want status " << status;
  if (r.Field("Connection") != "close") return fail() << "want Connection: close";
  if (r.Field("Content-Type") != kTextType) return fail() << "want Content-Type: " << kTextType;
  if (r.body.empty() || r.body.size() > 100 || r.body.rfind(std::to_string(status), 0) != 0)
    return fail() << "want a short body starting with the status";
  if (!r.Field("Date") || !IsFreshDate(*r.Field("Date"))) return fail() << "want a fresh Date";
  return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------------------------
// The server process.

struct launch {
  std::vector<std::string> args;    // after the program name
  std::vector<std::string> env;     // "NAME=value", added to ours
  std::optional<rlim_t> nofile;     // soft and hard RLIMIT_NOFILE for the child
  std::vector<std::string> prefix;  // a command in front of the binary ("unshare --pid ...")
  std::vector<int> ignored;         // signals the child inherits as ignored
  bool small_stderr = false;        // standard error a pipe of one page, full unless read
};

// A command to put in front of the binary, from PRICELIST_E2E_WRAP split on spaces (say
// "setpriv --reuid=65534 ..." or "tests/ship/strace-wrap.sh DIR"), so the same tests can show the
// server living under another identity, tracer or limit. Empty when the variable is unset.
inline std::vector<std::string> Wrapper() {
  std::vector<std::string> words;
  const char* wrap = std::getenv("PRICELIST_E2E_WRAP");
  for (std::string_view rest = wrap ? wrap : ""; !rest.empty();) {
    std::size_t end = std::min(rest.find(' '), rest.size());
    if (end > 0) words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return words;
}

// The server program: the one this tree built, or PRICELIST_E2E_BINARY when set, so that the same
// tests can drive a build for another machine (with PRICELIST_E2E_WRAP naming its emulator).
inline std::string Binary() {
  const char* other = std::getenv("PRICELIST_E2E_BINARY");
  return other && *other ? other : PRICELIST_BINARY;
}

// `name` as a path: looked up on PATH here, since between fork and exec there is only execve.
inline std::string OnPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  for (std::string_view dirs = path ? path : "/usr/bin:/bin"; !dirs.empty();) {
    std::size_t end = std::min(dirs.find(':'), dirs.size());
    std::string full = std::string(dirs.substr(0, end)) + "/" + name;
    if (end > 0 && ::access(full.c_str(), X_OK) == 0) return full;
    dirs.remove_prefix(std::min(end + 1, dirs.size()));
  }
  return name;
}

// The real binary as a child process. Its standard output and error are pipes, read only when the
// test asks for what they hold.
// It is killed by its own PID and reaped when this object goes.
class server {
 public:
  explicit server(const launch& how = {}) {
    (void)isolated;  // the namespace must exist before the child does
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << std::strerror(errno);
      return;
    }
    if (how.small_stderr && ::fcntl(err[0], F_SETPIPE_SZ, ::sysconf(_SC_PAGESIZE)) < 0)
      ADD_FAILURE() << "F_SETPIPE_SZ: " << std::strerror(errno);
    // Everything the child needs is built before fork: between fork and exec only system calls.
    std::vector<std::string> argv = how.prefix;
    for (std::string& w : Wrapper()) argv.push_back(std::move(w));
    argv.emplace_back(Binary());
    argv.insert(argv.end(), how.args.begin(), how.args.end());
    argv[0] = OnPath(argv[0]);
    std::vector<std::string> envv;
    // Our own variables first, less those the test sets itself: the first of a name wins.
    auto named = [](std::string_view entry, std::string_view var) {
      return entry.substr(0, entry.find('=')) == var.substr(0, var.find('='));
    };
    for (char** e = environ; *e; ++e) {
      if (std::none_of(how.env.begin(), how.env.end(),
                       [&](const std::string& v) { return named(*e, v); }))
        envv.emplace_back(*e);
    }
    envv.insert(envv.end(), how.env.begin(), how.env.end());
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    for (auto& e : envv) ev.push_back(e.data());
    av.push_back(nullptr);
    ev.push_back(nullptr);
    rlimit lim{};
    if (how.nofile) lim.rlim_cur = lim.rlim_max = *how.nofile;

    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDONLY);
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (how.nofile && ::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(126);
      for (int sig : how.ignored) ::signal(sig, SIG_IGN);
      ::execve(av[0], av.data(), ev.data());
      static constexpr char msg[] = "e2e: execve of the server failed\n";
      (void)!::write(2, msg, sizeof msg - 1);
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
    ::fcntl(out_, F_SETFL, O_NONBLOCK);
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
  }

  ~server() {
    Stop();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // The PID of the wrapper, when PRICELIST_E2E_WRAP names one that does not exec the binary.
  pid_t pid() const { return pid_; }

  // Waits until 127.0.0.1:8000 accepts a connection. False when the server died or never got
  // there in time.
  bool Ready(milliseconds limit = 10s) {
    auto deadline = steady::now() + limit;
    while (steady::now() < deadline) {
      if (!Running()) return false;
      int fd = Dial("127.0.0.1", kPort, 1s);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  bool Running() {
    if (pid_ <= 0 || status_) return false;
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) status_ = st;
    return r == 0;
  }

  // The wait status once the server has exited by itself, waiting at most `limit`.
  std::optional<int> Exit(milliseconds limit) {
    auto deadline = steady::now() + limit;
    while (Running() && steady::now() < deadline) std::this_thread::sleep_for(10ms);
    return status_;
  }

  // Kills the server (SIGKILL, to its PID only) and reaps it.
  void Stop() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    status_ = st;
  }

  // Everything written so far; once the server has gone, everything it ever wrote.
  const std::string& Stdout() { return Drain(out_, stdout_); }
  const std::string& Stderr() { return Drain(err_, stderr_); }

  // A line for failure messages: how it ended and what it said.
  std::string Describe() {
    std::string s = "server pid " + std::to_string(pid_);
    if (status_ && WIFEXITED(*status_)) s += " exited " + std::to_string(WEXITSTATUS(*status_));
    if (status_ && WIFSIGNALED(*status_))
      s += " killed by signal " + std::to_string(WTERMSIG(*status_));
    return s + "; stderr \"" + Visible(Stderr(), 4000) + "\"";
  }

 private:
  const std::string& Drain(int fd, std::string& into) {
    // After exit the pipe ends at EOF; while running, take only what is there now.
    auto deadline = steady::now() + (status_ ? 2s : 0s);
    char chunk[4096];
    while (fd >= 0) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        into.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN && status_ && Await(fd, POLLIN, deadline) != 0) continue;
      break;
    }
    return into;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::optional<int> status_;
  std::string stdout_;
  std::string stderr_;
};

// A fresh server for each test. Afterwards the server must still be running (no crash, no
// sanitizer abort) and, unless a test says otherwise, must have written nothing: normal and
// hostile traffic alike are no reason for diagnostics.
class served : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.emplace(how);
    ASSERT_TRUE(srv->Ready()) << "server never accepted on 127.0.0.1:8000; " << srv->Describe();
  }

  void TearDown() override {
    if (!srv) return;  // skipped before it started
    EXPECT_TRUE(srv->Running()) << "the server died during the test; " << srv->Describe();
    srv->Stop();
    if (silent) {
      EXPECT_EQ(srv->Stderr(), "") << "unexpected diagnostics";
      EXPECT_EQ(srv->Stdout(), "");
    }
    srv.reset();
  }

  launch how;
  bool silent = true;
  std::optional<server> srv;
};

// One request, one response, on a fresh connection.
inline response Exchange(std::string_view request) {
  client c;
  if (!c.connected() || !c.Send(request)) return {};
  return c.Read();
}

}  // namespace e2e
