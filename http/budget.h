// The memory budget of one event loop: the bytes its connections keep between events (a partial
// request carried over to the next read, answers queued for a client that is not reading). Only
// the loop's own thread uses it, so it needs no lock; the server shares a fixed total among its
// loops.
#pragma once

#include <cstddef>

namespace http {

// What all connections together may keep between events. A well-behaved client keeps nothing:
// its request arrives in one read and its answer leaves in one write.
inline constexpr std::size_t kMemoryBudget = 48u << 20;

class memory_budget {
 public:
  explicit memory_budget(std::size_t limit) noexcept : limit_(limit) {}

  // Takes `n` more bytes; false, and nothing taken, when that would pass the limit.
  bool Take(std::size_t n) noexcept {
    if (n > limit_ - used_) return false;
    used_ += n;
    return true;
  }
  void Give(std::size_t n) noexcept { used_ -= n; }

  std::size_t used() const noexcept { return used_; }
  std::size_t limit() const noexcept { return limit_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
};

}  // namespace http
