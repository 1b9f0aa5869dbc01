// The Date header's text, rendered again only when the second changes. Each event loop owns one,
// so no locking is needed.
#pragma once

#include <ctime>
#include <string_view>

namespace http {

class date_cache {
 public:
  // Sets the cache to the given second (epoch), re-rendering only if it moved.
  void Set(std::time_t now) noexcept;
  // Reads the real-time clock (the coarse one: a second's resolution is all we need).
  void Tick() noexcept;
  // IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT" (RFC 9110 §5.6.7).
  std::string_view Text() const noexcept { return {text_, kLen}; }

  static constexpr std::size_t kLen = 29;

 private:
  std::time_t second_ = -1;
  char text_[kLen + 1] = {};
};

}  // namespace http
