// An event loop: one thread, one epoll set, the connections handed to it. Nothing is shared
// with other loops but the handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <system_error>
#include <vector>

#include "http/connection.h"
#include "http/idle_list.h"

namespace http {

// A lingering close waits at most this long for the client to finish.
inline constexpr int kLingerMillis = 2000;

class event_loop {
 public:
  // `budget`: the bytes this loop's connections may keep between events, together.
  explicit event_loop(const handler& h, std::size_t budget = kMemoryBudget) : ctx_(h, budget) {}
  // Frees the connections the loop is still tracking (closed and lingering ones). Open ones are
  // known only to the epoll set; the server's loops live as long as the process, and tests hang
  // up their clients and turn the loop before they let it go.
  ~event_loop();
  event_loop(const event_loop&) = delete;
  event_loop& operator=(const event_loop&) = delete;

  std::error_code Open();
  // Takes over an accepted, non-blocking socket. Safe to call from another thread: the shared
  // steps are epoll_ctl, which the kernel serialises, and a lock-free push onto the loop's intake.
  // On failure the socket is closed.
  std::error_code Add(int fd);
  // Asks the loop to close up to `n` of its longest-idle connections. Safe to call from another
  // thread; the loop does it when it next wakes, and wakes for it.
  void Reap(std::uint32_t n) noexcept;
  // Requests to reap handled so far, and the connections closed for them. Any thread may read.
  std::uint64_t reaps() const noexcept { return reaps_.load(std::memory_order_acquire); }
  std::uint64_t reaped() const noexcept { return reaped_.load(std::memory_order_acquire); }

  // Serves forever.
  [[noreturn]] void Run();
  // One round: waits for events (at most `timeout_ms`, -1 for ever) and handles them.
  void RunOnce(int timeout_ms);

  // For tests, on the loop's thread: the idle connections and the budget in use.
  std::size_t idle() const noexcept { return idle_.size(); }
  const memory_budget& budget() const noexcept { return ctx_.budget; }

 private:
  struct linger_entry {
    long long deadline_ms;
    connection* conn;
  };
  int NextTimeout(long long now_ms) const;
  void Expire(long long now_ms);
  void Adopt();
  void OnWake();
  void Free(connection* c);
  void Tidy();

  loop_context ctx_;
  std::vector<connection*> doomed_;     // closed in this batch; freed after it
  std::deque<linger_entry> lingering_;  // in deadline order, as every linger lasts as long
  std::vector<connection*> orphans_;    // closed before the loop took them from the intake
  idle_list idle_;
  std::atomic<connection*> intake_{nullptr};  // new connections, pushed by the accepting thread
  std::atomic<std::uint32_t> reap_{0};        // idle connections asked to be closed
  std::atomic<std::uint64_t> reaps_{0};
  std::atomic<std::uint64_t> reaped_{0};
  int wake_fd_ = -1;          // an eventfd: another thread wants something of the loop
  std::uint16_t round_ = 0;   // counts rounds; stamps activity for the idle list
  std::size_t live_ = 0;      // connections taken from the intake and not yet freed
  std::size_t peak_ = 0;      // the most memory they held since it was last given back
  long long trim_at_ = 0;     // when to give memory back to the system; 0: nothing to give
};

}  // namespace http
