// Connected socket pairs for the tests that drive a connection's reading and writing directly:
// the test plays the client on one end, the code under test has the other. Both ends are
// non-blocking, as a server's are.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace sockets {

enum class transport { unix_stream, tcp };
inline constexpr transport kTransports[] = {transport::unix_stream, transport::tcp};

inline const char* Name(transport t) { return t == transport::tcp ? "tcp" : "unix"; }

class pair {
 public:
  explicit pair(transport t = transport::unix_stream) {
    if (t == transport::unix_stream) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) == 0) {
        client_ = sv[0];
        server_ = sv[1];
      }
      return;
    }
    // Loopback TCP: a listener of its own on an ephemeral port, gone once accepted.
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l >= 0 && ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::listen(l, 1) == 0 && ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        server_ = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // no send waits on an ACK
        ::fcntl(c, F_SETFL, ::fcntl(c, F_GETFL) | O_NONBLOCK);
        client_ = c;
      } else if (c >= 0) {
        ::close(c);
      }
    }
    if (l >= 0) ::close(l);
  }
  ~pair() {
    if (client_ >= 0) {
      // A reset, not a FIN: thousands of pairs must not leave as many ports in TIME_WAIT.
      linger no{1, 0};
      ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &no, sizeof no);
      ::close(client_);
    }
    if (server_ >= 0) ::close(server_);
  }
  pair(const pair&) = delete;
  pair& operator=(const pair&) = delete;

  bool ok() const { return client_ >= 0 && server_ >= 0; }
  int client() const { return client_; }
  int server() const { return server_; }
  // The client hangs up (its end is closed).
  void HangUp() {
    ::close(client_);
    client_ = -1;
  }

 private:
  int client_ = -1;
  int server_ = -1;
};

// Sends all of `bytes` at once: the socket must have room for them.
inline void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << "the socket took " << bytes.size() << " bytes short";
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Bytes waiting to be read on `fd`.
inline std::size_t Pending(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

// Waits until at least `n` bytes wait on `fd`: loopback TCP may hand a send over a moment
// after it returns. The bound only keeps a broken test from hanging.
inline bool Arrived(int fd, std::size_t n) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Pending(fd) < n) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    ::poll(nullptr, 0, 1);
  }
  return true;
}

// What waits on `fd`, left in place.
inline std::string Peek(int fd) {
  std::vector<char> buf(1 << 20);
  ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// Reads all that waits on `fd`.
inline std::string Drain(int fd) {
  std::string got;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) return got;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace sockets
