// The memory of one event loop: the bytes its connections keep between events (a partial request
// carried over to the next read, answers queued for a client that is not reading), counted against
// a limit, and a spare block set aside for the one allocation the system refuses next. Only the
// loop's own thread uses it, so it needs no lock; the server shares a fixed total among its loops.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace http {

// What all connections together may keep between events. A well-behaved client keeps nothing:
// its request arrives in one read and its answer leaves in one write.
inline constexpr std::size_t kMemoryBudget = 48u << 20;

// The spare: as much as the largest allocation of the serving path asks for (a carry at its
// largest, input::kMostCharged, checked there), so that giving it up lets a refused one through.
inline constexpr std::size_t kSpare = 160u << 10;

// Taking never fails: a connection takes what its event needs, and the loop brings the total
// back within the limit after that event (event_loop::Shed). So the limit holds between events,
// and within one it is passed by at most what that one connection grew by: a carried request
// (input::kMostCharged) and one event's answers kept for a client that does not read them (less
// than kOutputHighMark and the last answer, in a string of their own).
//
// The system may refuse memory before the limit is reached (an address-space limit, strict
// overcommit). A refused allocation gives up the spare and is tried once more; the loop then takes
// the spare back from whoever goes by the memory rule (event_loop::Shed). With no spare at hand,
// the one that asked pays.
class memory_budget {
 public:
  explicit memory_budget(std::size_t limit) noexcept : limit_(limit) {}

  void Take(std::size_t n) noexcept {
    used_ += n;
    peak_ = std::max(peak_, used_);
  }
  void Give(std::size_t n) noexcept { used_ -= n; }

  // Sets the spare aside when it is not; false when the system refuses it.
  bool Restock() noexcept {
    if (!spare_) spare_.reset(new (std::nothrow) char[kSpare]);
    return spare_ != nullptr;
  }
  // The system refused `n` bytes (0: an unknown amount): gives up the spare, so the allocation
  // can be tried once more. False when it would not be enough, or there is none to give up: the
  // holders are then asked for it after the event all the same.
  bool Refused(std::size_t n) noexcept {
    if (n > kSpare) return false;
    if (!spare_) {  // the one that asked pays; the holders are asked for the spare again
      owed_ = std::max({owed_, n, std::size_t{1}});
      return false;
    }
    spare_.reset();
    owed_ = std::max<std::size_t>(n, 1);
    return true;
  }
  // What allocations the spare let through took since the holders were last asked to give it
  // back, at least 1 when any did; the asking is then done.
  std::size_t TakeOwed() noexcept { return std::exchange(owed_, 0); }

  bool over() const noexcept { return used_ > limit_; }
  bool spent() const noexcept { return !spare_; }    // the spare went to a refused allocation
  bool owing() const noexcept { return owed_ > 0; }  // and the holders are yet to be asked
  std::size_t used() const noexcept { return used_; }
  std::size_t limit() const noexcept { return limit_; }
  std::size_t peak() const noexcept { return peak_; }  // the most ever in use at once

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
  std::size_t peak_ = 0;
  std::size_t owed_ = 0;
  std::unique_ptr<char[]> spare_;
};

}  // namespace http
