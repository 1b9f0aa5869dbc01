// The lists an event loop keeps its connections on: idle (may be closed when descriptors run
// short), holding memory (may be evicted when the budget runs short), lingering (closed when their
// time is up) and closed (freed after the event batch). A connection is on at most one of them at
// a time, so one pair of links in the connection serves them all (connection::spot); `on` names
// which. Lists never allocate, so keeping them cannot fail.
#pragma once

#include <cstddef>

#include "http/serving/connection.h"

namespace http {

class roster {
 public:
  explicit roster(connection::list which) noexcept : which_(which) {}
  roster(const roster&) = delete;
  roster& operator=(const roster&) = delete;

  // Puts `c`, which is on no list, at the young end.
  void Append(connection* c) noexcept {
    c->spot.older = newest_;
    c->spot.newer = nullptr;
    (newest_ ? newest_->spot.newer : oldest_) = c;
    newest_ = c;
    c->spot.on = which_;
    ++size_;
  }

  // Takes `c`, which is on this list, off it.
  void Remove(connection* c) noexcept {
    standing& s = c->spot;
    (s.older ? s.older->spot.newer : oldest_) = s.newer;
    (s.newer ? s.newer->spot.older : newest_) = s.older;
    s.older = s.newer = nullptr;
    s.on = connection::list::none;
    --size_;
  }

  connection* Oldest() const noexcept { return oldest_; }
  static connection* Newer(const connection* c) noexcept { return c->spot.newer; }
  std::size_t size() const noexcept { return size_; }
  connection::list which() const noexcept { return which_; }

 private:
  connection::list which_;
  connection* oldest_ = nullptr;
  connection* newest_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace http
