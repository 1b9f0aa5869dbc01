// The connection state machine. A connection belongs to one event loop and runs only on its
// thread. It reads (http/serving/input.h), parses, calls the handler for each complete request, and
// writes all answers to one read at once (http/serving/output.h). Between events it holds heap
// buffers only while a request is cut in half or answers are backed up, charged to its loop's
// memory budget, so an idle connection is this object alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "http/protocol/body.h"
#include "http/protocol/date.h"
#include "http/protocol/handler.h"
#include "http/protocol/parser.h"
#include "http/protocol/response.h"
#include "http/serving/budget.h"
#include "http/serving/input.h"
#include "http/serving/output.h"

namespace http {

// Per-loop state shared by that loop's connections, one at a time.
struct loop_context {
  loop_context(const handler& h, std::size_t budget) : app(h), budget(budget) {}

  const handler& app;    // the one handler of every request
  memory_budget budget;  // what this loop's connections may keep between events
  int epfd = -1;
  date_cache dates;
  body_writer body;
  response_head_cache response_heads;
  std::string out;  // answers of the current event, before they are written
  std::unique_ptr<char[]> in{new char[input::kReadSize]};  // what the current event reads
};

// Output queued beyond this stops parsing further pipelined requests until it drains, so a
// client that sends without reading cannot make the server buffer without bound. The kernel's
// send buffer is the real queue; this only has to keep each write worth its system call.
inline constexpr std::size_t kOutputHighMark = 8 * 1024;

// Reads per event, at most (each up to the scratch buffer's size). A client that sends as fast as
// it is read would otherwise keep its loop from everyone else's events; past this, it waits for
// its turn behind them.
inline constexpr int kReadsPerEvent = 4;

// A closing connection that was refused mid-request reads and drops what the client still sends,
// at most this much, so the client can read our answer instead of a reset.
inline constexpr std::size_t kLingerBytes = 1024 * 1024;

class connection;

// Where a connection stands on its loop's lists. The loop keeps the lists (who goes is read off
// their oldest ends: http/serving/overload.cpp); the connection carries this so that keeping
// them never allocates.
struct standing {
  // Which list it is on.
  enum class list : std::uint8_t { none, idle, holding, lingering, doomed };

  // Its neighbours on that list.
  connection* older = nullptr;
  connection* newer = nullptr;
  // What orders the list, oldest first.
  union {
    // Idle or holding: the loop's round since which it has given the server nothing (its last
    // event while idle; when it began to hold memory, or last made progress while holding).
    std::int64_t quiet_since = 0;
    // Lingering: the loop's millisecond when it began to linger.
    std::int64_t linger_began;
  };
  union {
    // Open: bytes taken or sent since quiet_since (saturates).
    std::uint32_t progress = 0;
    // Lingering: bytes read and dropped since it began to linger.
    std::uint32_t drained;
  };
  list on = list::none;
};

class connection {
 public:
  enum class state : std::uint8_t {
    open,       // reading requests and answering them
    closing,    // last answer queued: write it, then close
    lingering,  // write side shut down; draining input until EOF or a bound
    closed,     // descriptor closed; the object waits to be freed after the event batch
  };

  using list = standing::list;

  explicit connection(int fd) noexcept : fd_(fd) {}
  // Closes the descriptor if it is still open. It gives nothing back to the budget: a connection
  // is Closed before it is freed, or holds nothing.
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Handles the readiness reported by epoll.
  void OnEvent(std::uint32_t events, loop_context& ctx);
  // Closes the descriptor at once, giving back what it holds.
  void Close(memory_budget& b) noexcept;
  // Gives up the memory it holds, between events: a partial request is refused with `503` and a
  // lingering close; any other holder (a client not reading its answers) is closed.
  void Evict(loop_context& ctx) noexcept;

  // Whether the client has sent bytes not yet read (asks the socket).
  bool Unread() const noexcept;
  // Nothing in progress and nothing queued: between requests, or yet to send a byte.
  bool idle() const noexcept {
    return state_ == state::open && !input_.carried() && !in_body_ && output_.empty();
  }
  // What it is charged to the budget.
  std::size_t charged() const noexcept { return input_.charged() + output_.charged(); }
  // The list it belongs on, by its state: the loop's one rule for where a connection goes.
  list Belongs() const noexcept {
    if (state_ == state::closed) return list::doomed;
    if (state_ == state::lingering) return list::lingering;
    if (charged() > 0) return list::holding;
    return idle() ? list::idle : list::none;
  }

  standing spot;  // the loop's, kept here

 private:
  void Serve(loop_context& ctx);
  // After an event's reading and writing: closes, lingers or keeps what is left to send.
  void EndEvent(std::string& out, loop_context& ctx);
  // Parses and answers what `data` holds; how much of it was used, and whether parsing stopped
  // at a request's unfinished beginning.
  std::size_t Consume(std::string_view data, std::string& out, bool& partial, loop_context& ctx);
  // One request answered, or one slice of a body passed; false when parsing stops at `pos`
  // (back-pressure, or a request cut short).
  bool Step(std::string_view data, std::size_t& pos, std::string& out, bool& partial,
            loop_context& ctx);
  void Respond(std::string_view data, std::string& out, loop_context& ctx);
  // The answer begun now in `out` is withheld until the request's body is read (Deliver), or
  // dropped when that body will not come or the answer cannot be made (Abandon).
  void Withhold(const std::string& out) noexcept;
  void Deliver() noexcept;
  void Abandon(std::string& out) noexcept;
  // The exchange of one request is over: keep the connection, or close after its answer.
  void EndExchange();
  // Answers `e` (when there is memory for the answer) and closes after what is queued.
  void Refuse(parse_error e, std::string& out, loop_context& ctx) noexcept;
  // Sends what may be sent of `out`, asking for EPOLLOUT when the socket is full; false when
  // the connection broke.
  bool Write(std::string& out, loop_context& ctx);
  // Sets the connection's epoll interest (reading, and writing once out_armed_), which also
  // reports it again if it is ready now; false when epoll refused.
  bool Arm(loop_context& ctx);
  void StartLinger(loop_context& ctx);
  void Linger(loop_context& ctx);

  int fd_;
  state state_ = state::open;
  // Flags as bits: tens of thousands of idle connections are mostly this object.
  bool in_body_ : 1 = false;    // a request's body is streaming past; its answer is withheld
  bool out_armed_ : 1 = false;  // EPOLLOUT is in the interest set
  bool nodelay_ : 1 = false;    // TCP_NODELAY set, once the connection proves persistent
  bool linger_ : 1 = false;     // close via lingering (an error answer may leave input unread)
  input input_;
  output output_;
  request_parser parser_;
  body_reader body_;
};

// What an idle connection costs: this object and nothing else (it holds no buffer between events).
inline constexpr std::size_t kIdleConnectionBytes = 160;
static_assert(sizeof(connection) == kIdleConnectionBytes, "an idle connection's size changed");

}  // namespace http
