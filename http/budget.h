// The memory budget of one event loop: the bytes its connections keep between events (a partial
// request carried over to the next read, answers queued for a client that is not reading). Only
// the loop's own thread uses it, so it needs no lock; the server shares a fixed total among its
// loops.
#pragma once

#include <algorithm>
#include <cstddef>

namespace http {

// What all connections together may keep between events. A well-behaved client keeps nothing:
// its request arrives in one read and its answer leaves in one write.
inline constexpr std::size_t kMemoryBudget = 48u << 20;

// Taking never fails: a connection takes what its event needs, and the loop brings the total
// back within the limit after that event (event_loop::Shed). So the limit holds between events,
// and within one it is passed by at most what that one connection grew by: a carried request
// (input::kMostCharged) and one event's answers kept for a client that does not read them (less
// than kOutputHighMark and the last answer, in a string of their own).
class memory_budget {
 public:
  explicit memory_budget(std::size_t limit) noexcept : limit_(limit) {}

  void Take(std::size_t n) noexcept {
    used_ += n;
    peak_ = std::max(peak_, used_);
  }
  void Give(std::size_t n) noexcept { used_ -= n; }

  bool over() const noexcept { return used_ > limit_; }
  std::size_t used() const noexcept { return used_; }
  std::size_t limit() const noexcept { return limit_; }
  std::size_t peak() const noexcept { return peak_; }  // the most ever in use at once

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace http
