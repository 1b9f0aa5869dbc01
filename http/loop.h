// An event loop: one thread, one epoll set, the connections handed to it. Nothing is shared
// with other loops but the handler.
#pragma once

#include <deque>
#include <system_error>
#include <vector>

#include "http/connection.h"

namespace http {

// A lingering close waits at most this long for the client to finish.
inline constexpr int kLingerMillis = 2000;

class event_loop {
 public:
  explicit event_loop(const handler& h) : ctx_(h) {}
  // Frees the connections the loop is still tracking (closed and lingering ones). Open ones are
  // known only to the epoll set; the server's loops live as long as the process, and tests hang
  // up their clients and turn the loop before they let it go.
  ~event_loop();
  event_loop(const event_loop&) = delete;
  event_loop& operator=(const event_loop&) = delete;

  std::error_code Open();
  // Takes over an accepted, non-blocking socket. Safe to call from another thread: the only
  // shared step is epoll_ctl, which the kernel serialises. On failure the socket is closed.
  std::error_code Add(int fd);
  // Serves forever.
  [[noreturn]] void Run();
  // One round: waits for events (at most `timeout_ms`, -1 for ever) and handles them.
  void RunOnce(int timeout_ms);

 private:
  struct linger_entry {
    long long deadline_ms;
    connection* conn;
  };
  int NextTimeout(long long now_ms) const;
  void Expire(long long now_ms);

  loop_context ctx_;
  std::vector<connection*> doomed_;     // closed in this batch; freed after it
  std::deque<linger_entry> lingering_;  // in deadline order, as every linger lasts as long
};

}  // namespace http
