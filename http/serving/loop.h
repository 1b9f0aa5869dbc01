// An event loop: one thread, one epoll set, the connections handed to it. Nothing is shared
// with other loops but the handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "http/serving/connection.h"
#include "http/serving/roster.h"

namespace http {

// A lingering close waits at most this long for the client to finish.
inline constexpr int kLingerMillis = 2000;

// Sockets handed to a loop by the accepting thread and not yet taken over: a ring of descriptors
// under a lock, which either side holds only to copy a few numbers. It never allocates after Open,
// so a hand-over cannot fail for want of memory.
class intake {
 public:
  static constexpr std::size_t kSlots = 4096;

  intake() = default;
  ~intake();  // closes the sockets still queued
  intake(const intake&) = delete;
  intake& operator=(const intake&) = delete;

  // `epfd`: the loop's epoll set, where sockets are registered as they are queued.
  bool Open(int epfd);
  enum class pushed : std::uint8_t { queued, full, refused };
  // Registers `fd` in the loop's epoll set under the intake's mark and queues it, both under the
  // lock: a loop that sees the mark's event finds the socket queued. `refused` (errno set): epoll
  // would not take it, and it is not queued.
  pushed Push(int fd) noexcept;
  // Moves up to `n` sockets, oldest first, into `out`; how many it moved. `busy`: none, as the
  // accepting thread holds the lock; try again.
  std::size_t Take(int* out, std::size_t n, bool& busy) noexcept;
  // Whether sockets may be waiting; it may lag a push by a moment, never a Take.
  bool waiting() const noexcept { return hint_.load(std::memory_order_relaxed) != 0; }

 private:
  std::mutex lock_;
  int epfd_ = -1;
  std::unique_ptr<int[]> ring_;
  std::size_t oldest_ = 0;  // the slot of the oldest
  std::size_t size_ = 0;
  std::atomic<std::size_t> hint_{0};  // size_, for a look without the lock
};

class event_loop final {
 public:
  // Milliseconds from a monotonic clock; tests and fuzzers put a clock of their own in.
  using clock = long long (*)();

  // `budget`: the bytes this loop's connections may keep between events, together.
  explicit event_loop(const handler& h, std::size_t budget = kMemoryBudget);
  // Closes and frees every connection the loop still has. The server's loops live as long as
  // the process.
  ~event_loop();
  event_loop(const event_loop&) = delete;
  event_loop& operator=(const event_loop&) = delete;

  std::error_code Open();
  // Takes over an accepted, non-blocking socket. Safe to call from another thread: the socket is
  // registered with the loop's epoll set and queued, and the loop makes it a connection on its own
  // thread, where the memory rule can make room for it. One that epoll refuses is closed here, with
  // a log line. False when the queue is full; the socket is then still the caller's.
  bool Add(int fd) noexcept;
  // Asks the loop to close `n` more connections to free their descriptors; who goes is decided in
  // http/serving/overload.cpp. Safe to call from another thread; the loop does it within a round or
  // two, and wakes for it.
  void AskToReap(std::uint32_t n) noexcept;
  // Connections asked to be closed and not yet closed (or given up on, when there were no
  // more to close), and those closed so far. Any thread may read them.
  std::uint32_t owed_reaps() const noexcept { return owed_reaps_.load(std::memory_order_acquire); }
  std::uint64_t reaped() const noexcept { return reaped_.load(std::memory_order_acquire); }

  // Serves forever.
  [[noreturn]] void Run();
  // One round: waits for events (at most `timeout_ms`, -1 for ever) and handles them.
  void RunOnce(int timeout_ms);

  // For tests and fuzzers, on the loop's thread.
  int epoll_fd() const noexcept { return ctx_.epfd; }  // readable: the next round will not wait
  void SetClock(clock now) noexcept { now_ = now; }
  // How long the next round would wait when told to wait for ever: -1 for ever, 0 when work is
  // due at once.
  int Timeout() const;
  // The first broken invariant of the loop's books, or empty when they add up.
  std::string Audit() const;
  std::size_t idle_count() const noexcept { return idle_.size(); }
  std::size_t live() const noexcept { return live_; }
  const memory_budget& budget() const noexcept { return ctx_.budget; }

 private:
  // Makes connections of the sockets handed over, and serves what they have sent.
  void Adopt();
  void Admit(int fd);
  void Wake() noexcept;  // makes the loop's wait, or its next one, return at once
  void Handle(connection* c, std::uint32_t events);
  // Puts `c` on the list its state says it belongs on, or, when it is on it already and what it
  // did since counts, at the young end.
  void Place(connection* c);
  roster* List(connection::list which) noexcept;
  // Takes `c` off its list and puts it at the young end of `to` (none: on no list).
  void Move(connection* c, roster* to);
  // Right after `c`'s event or arrival: places it, then makes room if memory ran short.
  void AfterEvent(connection* c);
  // Who goes when memory or descriptors run short (http/serving/overload.cpp). `served`: the
  // connection whose event (or arrival) passed the budget or spent the spare; none when nobody's
  // did.
  void Shed(connection* served);
  // Evicts `c` (connection::Evict) and places it; what it held.
  std::size_t Evict(connection* c);
  // A connection for a socket handed over, made room for by the memory rule; null when even that
  // could not make it.
  connection* Make(int fd);
  void Reap();
  void Expire();
  void Tidy();

  loop_context ctx_;
  clock now_;
  // Each in the order of its connections' standing (quiet_since, or linger_began), oldest first.
  roster idle_{connection::list::idle};
  roster holding_{connection::list::holding};
  roster lingering_{connection::list::lingering};
  roster doomed_{connection::list::doomed};  // closed in this batch; freed after it
  intake intake_;
  std::atomic<std::uint32_t> owed_reaps_{0};  // connections still to close
  std::atomic<std::uint64_t> reaped_{0};
  int wake_fd_ = -1;             // an eventfd: another thread wants something of the loop
  std::int64_t round_ = 0;       // counts rounds; stamps activity and listing
  bool adopt_again_ = false;     // the intake was busy: take it over next round, at once
  std::size_t live_ = 0;         // connections adopted and not yet freed
  std::size_t peak_ = 0;         // the most memory they held since it was last given back
  long long trim_at_ = 0;        // when to give memory back to the system; 0: nothing to give
  std::size_t churned_ = 0;      // memory evicted since it was last given back
  long long churn_trim_at_ = 0;  // the earliest time memory evicted may be given back again
};

}  // namespace http
