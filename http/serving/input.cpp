// Reading: one read per call into the scratch buffer, a carry that grows with what arrives.
#include "http/serving/input.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace http {
namespace {

// Carried bytes are kept in buffers sized in these steps.
constexpr std::size_t kCarryStep = 64;

std::size_t RoundUp(std::size_t n) { return (n + kCarryStep - 1) & ~(kCarryStep - 1); }

}  // namespace

input::status input::Read(int fd, char* scratch, bool peek, std::size_t& got) {
  ssize_t n;
  do {
    n = peek ? ::recv(fd, scratch, kReadSize, MSG_PEEK) : ::read(fd, scratch, kReadSize);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK) return status::broken;
    readable_ = false;
    return status::none;
  }
  if (n == 0) {
    eof_ = true;
    return status::none;
  }
  got = static_cast<std::size_t>(n);
  bulk_ = got == kReadSize;
  // A short read drained the socket; with edge-triggered epoll, new bytes bring a new event,
  // so there is no need to pay for a read that only says EAGAIN.
  if (!bulk_ && !hup_) readable_ = false;
  return status::data;
}

input::status input::Next(int fd, char* scratch, bool backed_up, std::string_view& data,
                          memory_budget& b) {
  if (parsable()) {
    data = {buf_.get(), len_};
    return status::data;
  }
  bool peek = len_ == 0 && (bulk_ || backed_up);
  std::size_t got = 0;
  if (status s = Read(fd, scratch, peek, got); s != status::data) return s;
  peeked_ = peek ? static_cast<std::uint32_t>(got) : 0;
  data = {scratch, got};
  if (len_ == 0) return status::data;
  // A partial request grows in a buffer of its own, in proportion to what has arrived.
  if (!Append(data, b)) return status::memory;
  data = {buf_.get(), len_};
  return status::data;
}

input::status input::Settle(int fd, char* scratch, std::string_view data, std::size_t used,
                            bool partial, memory_budget& b) {
  std::string_view rest(data.data() + used, data.size() - used);  // used <= data.size()
  // Whole requests that back-pressure left stay in the socket when they were only peeked at.
  bool leave = peeked_ > 0 && !partial && !rest.empty();
  status s = status::data;
  partial_ = partial;
  if (!leave && !Keep(rest, b)) {
    Clear(b);
    s = status::memory;
  }
  if (peeked_ > 0) {
    std::size_t take = peeked_ - (leave ? rest.size() : 0);
    peeked_ = 0;
    // Bytes left in the socket were answered already: read again, they would be answered twice.
    if (!Discard(fd, scratch, take)) return status::broken;
    if (leave) readable_ = true;
  }
  return s;
}

bool input::Discard(int fd, char* scratch, std::size_t n) {
  // TCP drops the bytes without copying them (tcp(7), MSG_TRUNC); other stream sockets copy
  // them into the scratch buffer, which holds nothing still needed.
  while (n > 0) {
    ssize_t r = ::recv(fd, scratch, std::min(n, kReadSize), MSG_TRUNC);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    n -= std::min(n, static_cast<std::size_t>(r));
  }
  return true;
}

input::status input::Skip(int fd, char* scratch, int reads, std::uint32_t& moved) {
  for (; readable_ && reads > 0; --reads) {
    std::size_t got = 0;
    if (status s = Read(fd, scratch, false, got); s != status::data) return s;
    moved += static_cast<std::uint32_t>(std::min<std::size_t>(got, UINT32_MAX - moved));
  }
  return readable_ ? status::data : status::none;
}

void input::Clear(memory_budget& b) noexcept {
  b.Give(cap_);
  buf_.reset();  // an idle connection holds no buffer
  len_ = cap_ = 0;
  partial_ = false;
}

bool input::Keep(std::string_view rest, memory_budget& b) {
  if (rest.empty()) {
    Clear(b);
    return true;
  }
  if (len_ > 0) {  // rest is the end of what is carried
    std::memmove(buf_.get(), rest.data(), rest.size());
    len_ = static_cast<std::uint32_t>(rest.size());
    // Requests parsed out of a large carry leave a small one: give the room back (or, with no
    // memory for the smaller copy, keep the larger one).
    std::size_t cap = RoundUp(rest.size());
    std::size_t old = cap_;
    if (old > 4 * kCarryStep && rest.size() <= old / 4 && Resize(cap)) b.Give(old - cap);
    return true;
  }
  if (!Grow(rest.size(), b)) return false;
  std::memcpy(buf_.get(), rest.data(), rest.size());
  len_ = static_cast<std::uint32_t>(rest.size());
  return true;
}

bool input::Append(std::string_view more, memory_budget& b) {
  if (!Grow(len_ + more.size(), b)) return false;
  std::memcpy(buf_.get() + len_, more.data(), more.size());
  len_ += static_cast<std::uint32_t>(more.size());
  return true;
}

bool input::Grow(std::size_t need, memory_budget& b) {
  if (need <= cap_) return true;
  // Geometric growth: a head trickled in byte by byte is copied a few times, not once a byte.
  std::size_t cap = RoundUp(std::max(need, 2 * std::size_t{cap_}));
  cap = std::min(cap, RoundUp(std::max(need, kMaxCarried + kReadSize)));
  std::size_t old = cap_;
  if (!Resize(cap) && !(b.Refused(cap) && Resize(cap))) return false;
  b.Take(cap - old);
  return true;
}

bool input::Resize(std::size_t cap) noexcept {
  auto other = std::unique_ptr<char[]>(new (std::nothrow) char[cap]);
  if (!other) return false;
  if (len_ > 0) std::memcpy(other.get(), buf_.get(), len_);
  buf_ = std::move(other);
  cap_ = static_cast<std::uint32_t>(cap);
  return true;
}

}  // namespace http
