// The connection state machine. A connection belongs to one event loop and runs only on its
// thread. It reads into the loop's shared scratch buffer, parses, calls the handler for each
// complete request, queues the responses, and writes all responses from one read at once.
// It holds heap buffers only while a request is cut in half or output is backed up, charged to
// its loop's memory budget, so an idle connection is this object alone.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "http/body.h"
#include "http/budget.h"
#include "http/date.h"
#include "http/handler.h"
#include "http/parser.h"
#include "http/response.h"

namespace http {

class connection;

// The loop's side of the memory budget: frees room for `n` more bytes by evicting connections
// that have held memory without progress longer than `asker` has, oldest first. False when only
// `asker` itself, or nobody, is older: then `asker` is the one refused.
class room_maker {
 public:
  virtual bool MakeRoom(std::size_t n, connection* asker) = 0;

 protected:
  ~room_maker() = default;
};

// Per-loop state shared by that loop's connections, one at a time.
struct loop_context {
  loop_context(const handler& h, std::size_t budget) : app(h), budget(budget) {}

  const handler& app;    // the one handler of every request
  memory_budget budget;  // what this loop's connections may keep between events
  int epfd = -1;
  date_cache dates;
  body_writer body;
  head_cache heads;
  room_maker* room = nullptr;  // makes room when the budget runs short; none: refuse at once
  std::string out;             // responses of the current pass, before they are written
  std::string spare;           // an answer to a connection other than the one being served
  static constexpr std::size_t kReadSize = 64 * 1024;
  std::unique_ptr<char[]> in{new char[kReadSize]};
};

// Output queued beyond this stops parsing further pipelined requests until it drains, so a
// client that sends without reading cannot make the server buffer without bound. The kernel's
// send buffer is the real queue; this only has to keep each write worth its system call.
inline constexpr std::size_t kOutputHighMark = 8 * 1024;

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

  // Which of its loop's lists the connection is on.
  enum class list : std::uint8_t { none, idle, holding, lingering, doomed };

  connection(int fd, memory_budget& budget) noexcept : fd_(fd), budget_(budget) {}
  // Closes the descriptor if it is still open. It gives nothing back to the budget: a connection
  // is Closed on its loop's thread before it is freed, or, when it never reached its loop, holds
  // nothing and must not touch the loop's state from another thread.
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Handles the readiness reported by epoll.
  void OnEvent(std::uint32_t events, loop_context& ctx);
  // Records the readiness reported by epoll, to be handled later.
  void Note(std::uint32_t events) noexcept;
  // Closes the descriptor at once (also how a lingering close whose time is up ends).
  void Close() noexcept;
  // Gives up the memory it holds to make room for others: a partial request is refused with
  // `503` and a lingering close; a client that is not reading its answers is closed.
  void Evict(loop_context& ctx) noexcept;

  state current() const noexcept { return state_; }
  // Whether the client has sent bytes not yet read (asks the socket).
  bool Pending() const noexcept;
  // Nothing in progress and nothing queued: between requests, or yet to send a byte. Such a
  // connection may be closed to make room for a new one.
  bool idle() const noexcept { return state_ == state::open && in_len_ == 0 && !in_body_ && !out_; }
  // What it is charged to the budget.
  std::size_t held() const noexcept { return std::size_t{in_cap_} + out_charge_; }
  // The list it belongs on, by its state: the loop's one rule for where a connection goes.
  list Belongs() const noexcept {
    if (state_ == state::closed) return list::doomed;
    if (state_ == state::lingering) return list::lingering;
    if (held() > 0) return list::holding;
    return idle() ? list::idle : list::none;
  }

 private:
  enum class read_result : std::uint8_t { data, none, broken };
  // The read policy: one read into the loop's scratch buffer, taken or only peeked at. `data` is
  // what arrived; `peeked` how much of it is still in the socket.
  read_result Read(loop_context& ctx, bool backed_up, std::string_view& data, std::size_t& peeked);
  void Serve(loop_context& ctx);
  // Parses and answers what `data` holds; how much of it was used.
  std::size_t Consume(std::string_view data, std::string& out, loop_context& ctx);
  // One request answered, or one slice of a body passed; false when parsing stops at `pos`
  // (back-pressure, or a request cut short).
  bool Step(std::string_view data, std::size_t& pos, std::string& out, loop_context& ctx);
  void Respond(std::string_view data, std::string& out, loop_context& ctx);
  // Answers `e` (when there is memory for the answer) and closes after what is queued.
  void Refuse(parse_error e, std::string& out, loop_context& ctx) noexcept;
  // Writes what may be sent of `out`; false when the connection broke.
  bool Flush(std::string& out, loop_context& ctx);
  // Sets the connection's epoll interest (reading, and writing once out_armed_), which also
  // reports it again if it is ready now; false when epoll refused.
  bool Arm(loop_context& ctx);
  // Carry `rest` (the unparsed end of what was read) to the next round, or append `more` to
  // what is carried; false when the budget cannot take it, and nothing changes.
  bool Keep(std::string_view rest, loop_context& ctx);
  bool Carry(std::string_view more, loop_context& ctx);
  bool Reserve(std::size_t need, loop_context& ctx);  // charges the growth
  bool Resize(std::size_t cap);  // moves the carried bytes; charges nothing; false: no memory
  // Takes `n` bytes of the budget, making room when it is short.
  bool Charge(std::size_t n, loop_context& ctx);
  void Drop() noexcept;
  // Refuses the request in progress because carrying it would pass the budget.
  void Overload(std::string& out, loop_context& ctx);
  // Takes from the socket `n` bytes that a peek has already parsed; false when the connection
  // broke.
  bool Discard(std::size_t n, loop_context& ctx);
  // Charges the queued output to the budget; false when the budget cannot take it.
  bool ChargeOutput(loop_context& ctx);
  // Queues what the socket did not take of the loop's buffer as this connection's own output.
  bool KeepOutput(loop_context& ctx);
  std::string& Output(loop_context& ctx) { return out_ ? *out_ : ctx.out; }
  std::size_t Sendable(const std::string& out) const { return in_body_ ? held_ : out.size(); }
  void Finish();
  void Moved(std::size_t n) noexcept {
    moved_ = static_cast<std::uint32_t>(std::min<std::size_t>(std::size_t{moved_} + n, UINT32_MAX));
  }
  void StartLinger(loop_context& ctx);
  void Drain(loop_context& ctx);

  int fd_;
  state state_ = state::open;
  // Flags as bits: tens of thousands of idle connections are mostly this object.
  bool in_body_ : 1 = false;    // a request's body is streaming past; its response is held
  bool readable_ : 1 = true;    // the socket may have unread bytes (epoll is edge-triggered)
  bool eof_ : 1 = false;        // the peer will send nothing more
  bool need_more_ : 1 = false;  // in_ holds a partial request: read before parsing again
  bool out_armed_ : 1 = false;  // EPOLLOUT is in the interest set
  bool nodelay_ : 1 = false;    // TCP_NODELAY set, once the connection proves persistent
  bool linger_ : 1 = false;     // close via lingering (an error answer may leave input unread)
  bool hup_ : 1 = false;        // the peer hung up: read to the end of the stream
  bool bulk_ : 1 = false;       // the last read filled the buffer: more is waiting in the kernel
  bool adopted_ : 1 = false;    // the loop has taken it from its intake
  bool early_ : 1 = false;      // had an event before the loop adopted it: serve on adoption
  list list_ = list::none;
  // The loop's round (counted modulo 2^32) since which it has given nothing: its last event while
  // idle, or when it began to hold or last made progress while holding. Orders reaping across
  // both lists; the loop keeps every stamp within 2^30 rounds of its own count.
  std::uint32_t listed_ = 0;
  std::uint32_t moved_ = 0;  // bytes taken or sent since it was listed (saturates)
  std::uint32_t in_len_ = 0;
  std::uint32_t in_cap_ = 0;
  std::uint32_t held_ = 0;            // output from here on is held until the body has arrived
  std::uint32_t lingered_ = 0;        // bytes drained while lingering
  std::uint32_t out_charge_ = 0;      // what out_ is charged to the budget
  std::uint32_t linger_until_ = 0;    // when a lingering close ends, in the loop's milliseconds
  std::unique_ptr<char[]> in_;        // unparsed input carried between reads
  std::unique_ptr<std::string> out_;  // output the socket has not taken yet
  request_parser parser_;
  body_reader body_;
  memory_budget& budget_;
  // The neighbours on the list named by list_.
  connection* older_ = nullptr;
  connection* newer_ = nullptr;
  // The next one on the loop's intake, written only by the accepting thread before the push that
  // hands the connection over.
  connection* next_ = nullptr;

  friend class roster;
  friend class event_loop;
};

}  // namespace http
