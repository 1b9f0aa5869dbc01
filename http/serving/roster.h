// The lists an event loop keeps its connections on: idle (may be closed when descriptors run
// short), holding memory (may be evicted when the budget runs short), lingering (closed when their
// time is up) and closed (freed after the event batch). A connection is on at most one of them at
// a time, so one pair of links in the connection serves them all; its `list_` names which. Lists
// never allocate, so keeping them cannot fail.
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
    c->older_ = newest_;
    c->newer_ = nullptr;
    (newest_ ? newest_->newer_ : oldest_) = c;
    newest_ = c;
    c->list_ = which_;
    ++size_;
  }

  // Takes `c`, which is on this list, off it.
  void Remove(connection* c) noexcept {
    (c->older_ ? c->older_->newer_ : oldest_) = c->newer_;
    (c->newer_ ? c->newer_->older_ : newest_) = c->older_;
    c->older_ = c->newer_ = nullptr;
    c->list_ = connection::list::none;
    --size_;
  }

  connection* Oldest() const noexcept { return oldest_; }
  static connection* Newer(const connection* c) noexcept { return c->newer_; }
  std::size_t size() const noexcept { return size_; }
  connection::list which() const noexcept { return which_; }

 private:
  connection::list which_;
  connection* oldest_ = nullptr;
  connection* newest_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace http
