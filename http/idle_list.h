// The idle connections of one event loop (between requests, or yet to send a byte), in the order
// they became idle. When descriptors run short, the loop closes the longest idle of them to make
// room (RFC 9112 §9.3 lets a server close an idle connection at any time). The links live in the
// connections themselves. The order is kept lazily: an event only stamps its connection, and the
// loop sends a connection that was active since it was listed to the young end when it gets to
// it, so serving a request touches no other connection.
#pragma once

#include <cstddef>

#include "http/connection.h"

namespace http {

class idle_list {
 public:
  // Lists `c`, which is not listed, at the young end.
  void Append(connection* c) noexcept {
    c->older_ = newest_;
    c->newer_ = nullptr;
    (newest_ ? newest_->newer_ : oldest_) = c;
    newest_ = c;
    c->listed_ = true;
    ++size_;
  }

  void Remove(connection* c) noexcept {
    if (!c->listed_) return;
    (c->older_ ? c->older_->newer_ : oldest_) = c->newer_;
    (c->newer_ ? c->newer_->older_ : newest_) = c->older_;
    c->older_ = c->newer_ = nullptr;
    c->listed_ = false;
    --size_;
  }

  connection* Oldest() const noexcept { return oldest_; }
  std::size_t size() const noexcept { return size_; }

 private:
  connection* oldest_ = nullptr;
  connection* newest_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace http
