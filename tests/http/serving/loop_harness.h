// An http::event_loop driven on the caller's own thread over socket pairs, for the unit tests and
// the fuzz targets alike: clients connect, send, let the loop run rounds that wait for nothing,
// read what came back and tell whether the server ended the connection; a clock of the caller's
// stands still until the caller moves it. Nothing here waits and nothing here knows GoogleTest:
// a step that fails says so in what it returns, and the caller decides what that means.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "http/protocol/handler.h"
#include "http/serving/budget.h"
#include "http/serving/loop.h"

namespace harness {

// ---------------------------------------------------------------------------------------------
// Requests and answers.

// A whole request that every handler here answers.
inline const std::string kGet = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

// A request head of about `size` bytes, its final CRLF left out: sent, the loop carries it.
inline std::string OpenHead(std::size_t size) {
  std::string s = "GET / HTTP/1.1\r\nHost: a\r\n";
  while (s.size() < size) s += "X-Fill: " + std::string(100, 'f') + "\r\n";
  return s;
}

// The answer the server frames around `body`, its Date blanked as Undated blanks it: `type` is
// the Content-Type (none when empty), `extra` whole header lines after the Date, and a HEAD's
// answer has no body.
inline std::string Answer(std::string_view body, std::string_view type, std::string_view extra = "",
                          bool head = false) {
  std::string s = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size());
  if (!type.empty()) s += "\r\nContent-Type: " + std::string(type);
  s += "\r\nDate: " + std::string(29, '?') + "\r\n" + std::string(extra) + "\r\n";
  if (!head) s += body;
  return s;
}

// The server's refusal with `status`, Date blanked: a short plain-text body and a close.
inline std::string Refusal(int status, std::string_view reason) {
  std::string text = std::to_string(status) + " " + std::string(reason) + "\n";
  return "HTTP/1.1 " + text.substr(0, text.size() - 1) +
         "\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: " + std::string(29, '?') +
         "\r\nConnection: close\r\n\r\n" + text;
}

// Date values change with the clock; a value cut short by a close is blanked as far as it goes.
inline std::string Undated(std::string s) {
  constexpr std::string_view key = "\r\nDate: ";
  for (std::size_t p = 0; (p = s.find(key, p)) != std::string::npos;) {
    p += key.size();
    for (std::size_t i = 0; i < 29 && p < s.size(); ++i) s[p++] = '?';
  }
  return s;
}

// `s` with every byte outside printable ASCII, and the backslash, written as \xNN.
inline std::string Escaped(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The clock.

// What FakeClock says, in milliseconds: it moves only when the caller moves it.
inline long long fake_now = 1'000'000;
inline long long FakeClock() { return fake_now; }

// ---------------------------------------------------------------------------------------------
// Sockets.

// Two connected ends: the client's, which the caller keeps, and the server's, for the loop.
struct socket_pair {
  int client = -1;
  int server = -1;
};

// A new pair of non-blocking, close-on-exec stream sockets; client -1 (errno set) when there is
// none. A `server_sndbuf` other than 0 narrows the server end's send buffer, so that answers
// leave it in small pieces.
inline socket_pair Pair(int server_sndbuf = 0) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return {};
  if (server_sndbuf > 0 &&
      ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &server_sndbuf, sizeof server_sndbuf) != 0) {
    int err = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    errno = err;
    return {};
  }
  return {sv[0], sv[1]};
}

// A new connection, its server end handed to `loop` (Add): the loop takes it over in its next
// round. Client -1 when there is none, with `error` set when given; the server's number is the
// loop's to close from then on.
inline socket_pair Connect(http::event_loop& loop, std::error_code* error = nullptr,
                           int server_sndbuf = 0) {
  socket_pair p = Pair(server_sndbuf);
  std::error_code ec;
  if (p.client < 0) {
    ec = std::error_code(errno, std::system_category());
  } else if (!loop.Add(p.server)) {
    ec = std::make_error_code(std::errc::resource_unavailable_try_again);
    ::close(p.client);
    ::close(p.server);
    p = {};
  }
  if (error) *error = ec;
  return p;
}

// Rounds of the loop that wait for nothing: by default enough for what one step of a client set
// going (a read, an answer, a close seen and handled) to be done.
inline void Turn(http::event_loop& loop, int rounds = 4) {
  for (int i = 0; i < rounds; ++i) loop.RunOnce(0);
}

// Sends all of `bytes` without waiting; false when the socket would not take them all now (its
// buffer is full, or the server has gone).
inline bool Send(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// What a client has read of the server, and how the server ended its side, if it has.
struct inbox {
  std::string bytes;
  bool fin = false;    // in order: a read found the end of the stream
  bool reset = false;  // abruptly: a read failed (a reset, or the socket is gone)
  bool ended() const { return fin || reset; }
};

// Reads what has arrived, without waiting, until the socket is empty or the server's side has
// ended; true when any bytes came.
inline bool Read(int fd, inbox& in) {
  static thread_local char buf[65536];  // not on the stack: fuzz targets read after every round
  bool any = false;
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      in.bytes.append(buf, static_cast<std::size_t>(n));
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      in.fin = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
      in.reset = true;
    }
    return any;
  }
}

// The bytes that have arrived, read now.
inline std::string Drain(int fd) {
  inbox in;
  Read(fd, in);
  return std::move(in.bytes);
}

// Whether the server has ended its side, seen without waiting; what had arrived is read and
// dropped.
inline bool Closed(int fd) {
  inbox in;
  Read(fd, in);
  return in.ended();
}

// Whether `fd` still names an open descriptor.
inline bool FdOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// The loop's epoll set has an event waiting: its next round will not sleep on it.
inline bool EpollReady(const http::event_loop& loop) {
  pollfd p{loop.epoll_fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// Whether a round told to wait for ever would return at once: the loop says it would not wait,
// or its epoll set already has an event (a wake-up among them).
inline bool WouldNotWait(const http::event_loop& loop) {
  return loop.Timeout() == 0 || EpollReady(loop);
}

// ---------------------------------------------------------------------------------------------
// A loop and its clients.

// An event loop of its own and the client ends of the connections made to it. The clients still
// connected when it goes hang up first, and the loop has a turn to see them go.
class driven_loop {
 public:
  explicit driven_loop(const http::handler& h, std::size_t budget = http::kMemoryBudget)
      : loop_(h, budget) {}
  ~driven_loop() {
    HangupAll();
    Turn();
  }
  driven_loop(const driven_loop&) = delete;
  driven_loop& operator=(const driven_loop&) = delete;

  http::event_loop& loop() noexcept { return loop_; }

  // A new client, kept until Hangup; -1 when there is none (`error` says why, when given).
  int Connect(std::error_code* error = nullptr, int server_sndbuf = 0) {
    socket_pair p = harness::Connect(loop_, error, server_sndbuf);
    if (p.client >= 0) clients_.push_back(p.client);
    return p.client;
  }
  // Closes the client's end; the loop notices in its next rounds.
  void Hangup(int fd) {
    ::close(fd);
    std::erase(clients_, fd);
  }
  void HangupAll() {
    for (int fd : clients_) ::close(fd);
    clients_.clear();
  }
  void Turn(int rounds = 4) { harness::Turn(loop_, rounds); }

 private:
  http::event_loop loop_;
  std::vector<int> clients_;
};

}  // namespace harness
