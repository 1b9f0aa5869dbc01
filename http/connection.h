// The connection state machine. A connection belongs to one event loop and runs only on its
// thread. It reads into the loop's shared scratch buffer, parses, calls the handler for each
// complete request, queues the responses, and writes all responses from one read at once.
// It holds heap buffers only while a request is cut in half or output is backed up, so an idle
// connection is this object alone.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "http/body.h"
#include "http/date.h"
#include "http/handler.h"
#include "http/parser.h"
#include "http/response.h"

namespace http {

// Per-loop state shared by that loop's connections, one at a time.
struct loop_context {
  explicit loop_context(const handler& h) : app(h) {}

  const handler& app;  // the one handler of every request
  int epfd = -1;
  date_cache dates;
  body_writer body;
  head_cache heads;
  std::string out;                  // responses of the current pass, before they are written
  static constexpr std::size_t kReadSize = 64 * 1024;
  std::unique_ptr<char[]> in{new char[kReadSize]};
};

// Output queued beyond this stops parsing further pipelined requests until it drains, so a
// client that sends without reading cannot make the server buffer without bound.
inline constexpr std::size_t kOutputHighMark = 64 * 1024;

// A closing connection that was refused mid-request reads and drops what the client still sends,
// at most this much, so the client can read our answer instead of a reset.
inline constexpr std::size_t kLingerBytes = 1024 * 1024;

class connection {
 public:
  enum class state : std::uint8_t {
    open,       // reading requests and answering them
    closing,    // last response queued: write it, then close
    lingering,  // write side shut down; draining input until EOF or a bound
    closed,     // descriptor closed; the object waits to be freed after the event batch
  };

  explicit connection(int fd) noexcept : fd_(fd) { handed_.store(true, std::memory_order_release); }
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Handles the readiness reported by epoll.
  void OnEvent(std::uint32_t events, loop_context& ctx);
  // Closes the descriptor at once (also how a lingering close whose time is up ends).
  void Close() noexcept;

  state current() const noexcept { return state_; }
  // Pairs with the release in the constructor, which ran on the accepting thread: the kernel
  // orders the hand-over through epoll, and this makes the order visible to race detectors.
  void Acquire() const noexcept { (void)handed_.load(std::memory_order_acquire); }

 private:
  void Serve(loop_context& ctx);
  std::size_t Consume(std::string_view data, std::string& out, loop_context& ctx);
  void Respond(std::string_view data, std::string& out, loop_context& ctx);
  void Refuse(parse_error e, std::string& out, loop_context& ctx);
  // Writes what may be sent of `out`; false when the connection broke.
  bool Flush(std::string& out, loop_context& ctx);
  void Keep(std::string_view rest);
  std::string& Output(loop_context& ctx) { return out_ ? *out_ : ctx.out; }
  std::size_t Sendable(const std::string& out) const { return in_body_ ? held_ : out.size(); }
  void Finish();
  void Reserve(std::size_t cap);
  void StartLinger(loop_context& ctx);
  void Drain(loop_context& ctx);

  int fd_;
  state state_ = state::open;
  bool in_body_ = false;      // a request's body is streaming past; its response is held
  bool readable_ = true;      // the socket may have unread bytes (epoll is edge-triggered)
  bool eof_ = false;          // the peer will send nothing more
  bool need_more_ = false;    // in_ holds a partial request: read before parsing again
  bool out_armed_ = false;    // EPOLLOUT is in the interest set
  bool nodelay_ = false;      // TCP_NODELAY set, once the connection proves persistent
  bool linger_ = false;       // close via lingering (an error answer may leave input unread)
  bool hup_ = false;          // the peer hung up: read to the end of the stream
  std::atomic<bool> handed_{false};
  std::uint32_t in_len_ = 0;
  std::uint32_t in_cap_ = 0;
  std::uint32_t held_ = 0;     // output from here on is held until the body has arrived
  std::uint32_t lingered_ = 0; // bytes drained while lingering
  std::unique_ptr<char[]> in_;        // unparsed input carried between reads
  std::unique_ptr<std::string> out_;  // output the socket has not taken yet
  request_parser parser_;
  body_reader body_;
};

}  // namespace http
