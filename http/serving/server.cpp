// Listener and accept loop.
#include "http/serving/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "http/serving/budget.h"
#include "http/serving/loop.h"
#include "log/log.h"

namespace http {
namespace {

std::string Reason(int err) { return std::error_code(err, std::system_category()).message(); }

std::string AddressText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  unsigned port = 0;
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  } else {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  }
  char text[INET6_ADDRSTRLEN + 16];
  std::snprintf(text, sizeof text, sa->sa_family == AF_INET6 ? "[%s]:%u" : "%s:%u", host, port);
  return text;
}

// Lets the process hold as many connections as its hard limit allows; returns the limit.
long RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return LONG_MAX;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  return rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > LONG_MAX ? LONG_MAX
                                                                : static_cast<long>(rl.rlim_cur);
}

// The send and receive buffers asked of the kernel for each connection (it doubles the figures).
// Answers are small, so a small send buffer costs nothing; the receive buffer is what keeps a large
// upload near the speed the kernel's own sizing gives.
constexpr int kSendBuffer = 16 * 1024;
constexpr int kReceiveBuffer = 64 * 1024;

// Lines of the accept loop. With no memory to build one, the line is skipped: a log line is no
// reason to end the service.
void LogAcceptError(int err, std::chrono::milliseconds pause) noexcept {
  try {
    stdlog::Print("http: accept error: accept4: " + Reason(err) + "; retrying in " +
                  std::to_string(pause.count()) + "ms");
  } catch (const std::exception&) {
  }
}

unsigned UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<unsigned>(CPU_COUNT(&set));
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace

std::string net_error::Text() const {
  std::string t = op + " tcp";
  if (!address.empty()) t += " " + address;
  return t + ": " + call + ": " + reason;
}

accept_action ClassifyAcceptError(int err) noexcept {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case ETIMEDOUT:  // the new connection timed out before we took it
    // Linux reports network errors pending on the new socket through accept; the listener
    // itself is fine (accept(2), "Error handling").
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENONET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return accept_action::retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENOSR:
    // A security module or a cgroup's program refusing to let us accept. Its hook runs before a
    // connection is taken from the queue, so a refusal repeats at once: retrying without a pause
    // would spin, and ending the service would hand every client's fate to one refusal.
    case EPERM:
    // Older kernels' ways of saying the new connection is unusable (accept(2)); not this
    // listener's fault, and with no promise that the connection is gone from the queue.
    case ESOCKTNOSUPPORT:
    case EPROTONOSUPPORT:
      return accept_action::backoff;
    default:
      return accept_action::fail;
  }
}

std::chrono::milliseconds NextBackoff(std::chrono::milliseconds previous) noexcept {
  using std::chrono::milliseconds;
  if (previous <= milliseconds(0)) return kFirstPause;
  return std::min(previous * 2, kLongestPause);
}

server::server(std::string address, const handler& h) : address_(std::move(address)), handler_(h) {}

server::~server() {
  if (fd_ >= 0) ::close(fd_);
}

bool server::Listen(net_error& err) {
  err = {"listen", "", "", ""};
  std::size_t colon = address_.rfind(':');
  std::string host = address_.substr(0, colon);
  std::string port = colon == std::string::npos ? "" : address_.substr(colon + 1);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    err.call = "lookup " + host;
    err.reason = rc == EAI_SYSTEM ? Reason(errno) : ::gai_strerror(rc);
    return false;
  }
  // The first IPv4 address, else the first of any family.
  const addrinfo* pick = list;
  for (const addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  err.address = AddressText(pick->ai_addr);
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    err.call = "socket";
    err.reason = Reason(errno);
    ::freeaddrinfo(list);
    return false;
  }
  // A restart right after a previous run must not wait for old connections in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets inherit these. The kernel would otherwise grow each socket's buffers to
  // megabytes on loopback, and a crowd that sends without reading would put the whole machine's
  // TCP under memory pressure.
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0) {
    err.call = "bind";
  } else if (::listen(fd, INT_MAX) != 0) {  // the kernel caps it at the system's maximum
    err.call = "listen";
  }
  ::freeaddrinfo(list);
  if (!err.call.empty()) {
    err.reason = Reason(errno);
    ::close(fd);
    return false;
  }
  fd_ = fd;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  bool named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0;
  bound_ = named ? AddressText(reinterpret_cast<sockaddr*>(&local)) : err.address;
  return true;
}

net_error server::Serve() {
  Prepare();
  net_error err{"accept", bound_, "", ""};
  if (!StartLoops(err)) return err;
  return Accept();
}

void server::Prepare() {
  // A client that vanishes must never kill the process.
  ::signal(SIGPIPE, SIG_IGN);
  // The kernel hands out the lowest free descriptor, so an accepted one this high says that
  // descriptors run short, at no cost.
  long limit = RaiseOpenFileLimit();
  short_from_ = limit - std::max(limit / kFreeDescriptorShare, 1L);
#if defined(__GLIBC__)
  // One heap for all threads, set before the loops start. The per-thread heaps glibc would give
  // each loop keep what a crowd of clients made them hold: malloc_trim returns free pages in the
  // middle of a heap but not the free top of a thread's heap. Nothing on the per-request path
  // allocates, so nothing waits on the shared heap's lock there.
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

bool server::StartLoops(net_error& err) {
  unsigned n = UsableCpus();
  try {
    for (unsigned i = 0; i < n; ++i) {
      auto loop = std::make_unique<event_loop>(handler_, kMemoryBudget / n);
      if (std::error_code ec = loop->Open()) {
        err.call = "epoll_create1";
        err.reason = ec.message();
        return false;
      }
      loops_.push_back(std::move(loop));
    }
    for (auto& loop : loops_) std::thread([l = loop.get()] { l->Run(); }).detach();
  } catch (const std::system_error& e) {  // a thread could not be started
    err.call = "pthread_create";
    err.reason = e.code().message();
    return false;
  } catch (const std::bad_alloc&) {
    err.call = "event loop";
    err.reason = Reason(ENOMEM);
    return false;
  }
  return true;
}

net_error server::Accept() {
  std::chrono::milliseconds pause(0);
  std::size_t next = 0;
  for (;;) {
    // Read before accepting: closes the loops finish after this are not yet seen in the number of
    // the descriptor accepted, and must not be asked for twice.
    std::uint64_t owed = OwedReaps();
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      pause = std::chrono::milliseconds(0);
      if (fd >= short_from_) AskToReap(static_cast<std::uint32_t>(fd - short_from_ + 1), owed);
      Hand(fd, next);
      continue;
    }
    int e = errno;
    switch (ClassifyAcceptError(e)) {
      case accept_action::retry:
        continue;
      case accept_action::backoff:
        // Out of our own descriptors: closing connections makes room for this one. Out of
        // the system's, what we close may go to another process: make room and pause all the
        // same, or a retry without a pause would close ours a batch at a time.
        if (e == EMFILE && FreeDescriptors()) continue;
        if (e == ENFILE) FreeDescriptors();
        pause = NextBackoff(pause);
        LogAcceptError(e, pause);
        std::this_thread::sleep_for(pause);
        continue;
      case accept_action::fail:
        return {"accept", bound_, "accept4", Reason(e)};
    }
  }
}

void server::Hand(int fd, std::size_t& next) {
  // In turn; one loop's full intake passes the socket to the next. With every intake full, the
  // loops are behind on thousands of new connections: the kernel's backlog holds the rest.
  for (;;) {
    for (std::size_t tries = 0; tries < loops_.size(); ++tries) {
      bool taken = loops_[next]->Add(fd);
      next = (next + 1) % loops_.size();
      if (taken) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::uint64_t server::OwedReaps() const {
  std::uint64_t owed = 0;
  for (auto& loop : loops_) owed += loop->owed_reaps();
  return owed;
}

void server::AskToReap(std::uint32_t shortage, std::uint64_t owed) {
  // Enough for the shortage and one batch ahead of a crowd that keeps connecting, less what the
  // loops have yet to close of earlier asks: asks made while the loops are busy do not add up.
  std::uint64_t want = std::uint64_t{shortage} + kReapBatch;
  auto ask = static_cast<std::uint32_t>(want > owed ? want - owed : 0);
  auto n = static_cast<std::uint32_t>(loops_.size());
  for (std::uint32_t i = 0; i < n; ++i) loops_[i]->AskToReap(ask / n + (i < ask % n ? 1 : 0));
}

bool server::FreeDescriptors() {
  std::uint64_t before = 0;
  for (auto& loop : loops_) before += loop->reaped();
  AskToReap(0, OwedReaps());
  // The loops answer within a round or two; a loop busy for longer than this is answered by
  // the back-off instead.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (OwedReaps() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  std::uint64_t after = 0;
  for (auto& loop : loops_) after += loop->reaped();
  return after > before;
}

net_error server::ListenAndServe() {
  net_error err;
  if (!Listen(err)) return err;
  return Serve();
}

}  // namespace http
