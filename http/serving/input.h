// What a connection has read and not yet used, and how it reads. Between events it holds nothing,
// or a partial request (charged to the loop's budget), or requests that back-pressure left: those
// stay in the kernel when they were only peeked at. Each read goes into the loop's scratch buffer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "http/protocol/parser.h"
#include "http/serving/budget.h"

namespace http {

class input {
 public:
  static constexpr std::size_t kReadSize = 64 * 1024;  // the scratch buffer's size
  // The most a partial request can occupy: a request line and a header section at their limits;
  // and the most a carry is charged, with the read that found it unfinished.
  static constexpr std::size_t kMaxCarried = kMaxRequestLine + 2 + kMaxFieldSection;
  static constexpr std::size_t kMostCharged = (kMaxCarried + kReadSize + 63) & ~std::size_t{63};
  static_assert(kMostCharged <= kSpare, "a refused carry must fit in what the spare gives up");

  enum class status : std::uint8_t {
    data,    // `data` holds bytes to parse
    none,    // nothing more to read for now (or the peer will send no more: eof())
    broken,  // the socket failed, or parsed bytes could not be taken out of it
    memory,  // no memory to carry a partial request
  };

  // The bytes to parse next: what is carried, when it holds whole requests that back-pressure
  // left; else one read, appended to a partial request when one is carried. The read only peeks
  // when nothing is carried and either the client sends more than one read takes or `backed_up`
  // (answers wait for the client): what parsing does not reach then stays in the kernel.
  status Next(int fd, char* scratch, bool backed_up, std::string_view& data, memory_budget& b);
  // Parsing used `used` bytes of `data` (what Next gave) and stopped: `partial` when at a
  // request's unfinished beginning. Takes what was used out of the socket when it was peeked at;
  // carries the rest, or leaves it in the socket when it was peeked at and holds whole requests.
  status Settle(int fd, char* scratch, std::string_view data, std::size_t used, bool partial,
                memory_budget& b);
  // Drops what is carried.
  void Clear(memory_budget& b) noexcept;

  // Epoll reported the socket readable; `hangup`: the peer hung up or failed, so read to the end
  // of the stream instead of trusting a short read.
  void Ready(bool hangup) noexcept {
    readable_ = true;
    if (hangup) hup_ = true;
  }
  // Reads and drops what the client sends, at most `reads` reads; `moved` counts what was
  // dropped. `none` once nothing is left or the client has finished sending (eof()).
  status Skip(int fd, char* scratch, int reads, std::uint32_t& moved);

  bool carried() const noexcept { return len_ > 0; }  // a partial request or leftovers
  bool parsable() const noexcept { return len_ > 0 && !partial_; }  // leftovers: parse, no read
  bool readable() const noexcept { return readable_ && !eof_; }
  bool eof() const noexcept { return eof_; }
  std::size_t charged() const noexcept { return cap_; }

 private:
  bool Keep(std::string_view rest, memory_budget& b);    // what is carried becomes `rest`
  bool Append(std::string_view more, memory_budget& b);  // `more` added to what is carried
  bool Grow(std::size_t need, memory_budget& b);
  bool Resize(std::size_t cap) noexcept;
  // Takes `n` bytes, parsed while peeking, out of the socket; false if it has fewer.
  bool Discard(int fd, char* scratch, std::size_t n);
  // One read (or peek) of up to kReadSize bytes, `got` of them: `none` when the socket is
  // drained or the stream has ended (eof()).
  status Read(int fd, char* scratch, bool peek, std::size_t& got);

  std::unique_ptr<char[]> buf_;
  std::uint32_t len_ = 0;
  std::uint32_t cap_ = 0;     // what buf_ is charged to the budget
  std::uint32_t peeked_ = 0;  // bytes of the last read still in the socket
  bool partial_ : 1 = false;  // what is carried is a request's unfinished beginning
  bool readable_ : 1 = true;  // the socket may have unread bytes (epoll is edge-triggered)
  bool eof_ : 1 = false;      // the peer will send nothing more
  bool hup_ : 1 = false;      // the peer hung up: read to the end of the stream
  bool bulk_ : 1 = false;     // the last read filled the buffer: more is waiting in the kernel
};

}  // namespace http
