// The connection state machine: open → closing → lingering → closed.
#include "http/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace http {
namespace {

// The most a partial request can occupy: a request line and a header section at their limits.
constexpr std::size_t kMaxCarried = kMaxRequestLine + 2 + kMaxFieldSection;
// Carried bytes are kept in buffers sized in these steps.
constexpr std::size_t kCarryStep = 64;

std::size_t RoundUp(std::size_t n) { return (n + kCarryStep - 1) & ~(kCarryStep - 1); }

// Reads per event, at most (each up to the scratch buffer's 64 KiB). A client that sends as fast
// as it is read would otherwise keep its loop from everyone else's events; past this, it waits
// for its turn behind them.
constexpr int kReadsPerEvent = 4;

}  // namespace

connection::~connection() {
  if (state_ != state::closed) ::close(fd_);
}

void connection::Close() noexcept {
  if (state_ == state::closed) return;
  ::close(fd_);  // also leaves the epoll set
  state_ = state::closed;
  Drop();
  out_.reset();
  budget_.Give(out_charge_);
  out_charge_ = 0;
}

void connection::Evict(loop_context& ctx) noexcept {
  // A request cut in half with nothing queued before it can still be answered; a client whose
  // answers are backed up cannot.
  bool answer = state_ == state::open && in_len_ > 0 && !in_body_ && !out_;
  if (!answer) return Close();
  Drop();
  std::string& text = ctx.spare;  // reserved by the loop: appending an answer takes no memory
  text.clear();
  try {
    AppendError(text, parse_error::overloaded, ctx.dates.Text());
  } catch (const std::bad_alloc&) {
    return Close();
  }
  ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n != static_cast<ssize_t>(text.size())) return Close();
  parser_.Reset();
  need_more_ = false;
  // No drain here: the scratch buffer may hold what the connection being served has read. The
  // client's next bytes, or the lingering close's time limit, end it.
  ::shutdown(fd_, SHUT_WR);
  state_ = state::lingering;
  lingered_ = 0;
}

bool connection::Pending() const noexcept {
  char byte;
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void connection::Note(std::uint32_t events) noexcept {
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
  // After a hang-up, read on until the end of the stream instead of trusting a short read.
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hup_ = true;
}

void connection::OnEvent(std::uint32_t events, loop_context& ctx) {
  if (state_ == state::closed) return;
  Note(events);
  if (state_ == state::lingering) {
    Drain(ctx);
    return;
  }
  Serve(ctx);
}

connection::read_result connection::Read(loop_context& ctx, bool backed_up, std::string_view& data,
                                         std::size_t& peeked) {
  // Once answers back up, or while a client sends more than one read takes, read without taking:
  // what parsing does not reach then stays in the kernel instead of in a buffer of ours. Everyone
  // else pays one plain read.
  bool peek = in_len_ == 0 && (bulk_ || backed_up);
  for (;;) {
    ssize_t n = peek ? ::recv(fd_, ctx.in.get(), loop_context::kReadSize, MSG_PEEK)
                     : ::read(fd_, ctx.in.get(), loop_context::kReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        readable_ = false;
        return read_result::none;
      }
      return read_result::broken;
    }
    if (n == 0) {
      eof_ = true;
      return read_result::none;
    }
    std::size_t got = static_cast<std::size_t>(n);
    bulk_ = got == loop_context::kReadSize;
    // A short read drained the socket; with edge-triggered epoll, new bytes bring a new event,
    // so there is no need to pay for a read that only says EAGAIN.
    if (!bulk_ && !hup_) readable_ = false;
    data = {ctx.in.get(), got};
    peeked = peek ? got : 0;
    return read_result::data;
  }
}

void connection::Serve(loop_context& ctx) {
  // The loop's output buffer is scratch for one call: whatever a connection that ended early
  // left in it is not ours.
  ctx.out.clear();
  std::string& out = Output(ctx);
  if (!out.empty() && !Flush(out, ctx)) return Close();
  int reads = 0;
  while (state_ == state::open) {
    // Only what may be sent counts: an answer held for its body waits on reading that body.
    if (Sendable(out) >= kOutputHighMark) {
      if (!Flush(out, ctx)) return Close();
      if (Sendable(out) >= kOutputHighMark) break;  // wait until the client reads
    }
    std::string_view data;
    std::size_t peeked = 0;  // bytes read without taking them from the socket
    if (in_len_ > 0 && !need_more_) {
      data = {in_.get(), in_len_};  // requests left over from back-pressure
    } else {
      if (!readable_ || eof_) break;
      if (reads++ == kReadsPerEvent) {
        // Edge-triggered epoll reports no more for bytes already waiting: asking again for the
        // same interest puts the connection back at the end of the ready list.
        if (!Arm(ctx)) return Close();
        break;
      }
      read_result r = Read(ctx, !out.empty(), data, peeked);
      if (r == read_result::broken) return Close();
      if (r == read_result::none) break;
      if (in_len_ > 0) {
        // A partial request grows in a buffer of its own, in proportion to what has arrived.
        if (!Carry(data, ctx)) {
          Overload(out, ctx);
          if (!Flush(out, ctx)) return Close();
          break;
        }
        data = {in_.get(), in_len_};
      }
    }
    std::size_t used = Consume(data, out, ctx);
    Moved(used);
    std::string_view rest = data.substr(used);
    // Peeked bytes that back-pressure left unparsed stay in the socket; a request still
    // incomplete is carried, as after any read.
    bool leave = peeked > 0 && !need_more_ && !rest.empty();
    if (!leave && !Keep(rest, ctx)) Overload(out, ctx);
    if (peeked > 0) {
      if (!Discard(peeked - (leave ? rest.size() : 0), ctx)) return Close();
      if (leave) readable_ = true;
    }
    if (!Flush(out, ctx)) return Close();  // all responses from one read in one write
  }

  bool pending = Sendable(out) > 0;
  if (state_ == state::closing && !pending) {
    out_.reset();
    ChargeOutput(ctx);  // gives back what the output was charged
    if (linger_) return StartLinger(ctx);
    return Close();
  }
  if (state_ == state::open && eof_ && !pending) return Close();  // nothing more will come
  if (out.empty()) {
    out_.reset();
  } else if (!out_ && !KeepOutput(ctx)) {
    return Close();  // no memory to keep what the socket did not take
  }
  // A client that does not read its answers, once the budget is spent and it has held memory
  // longest, is closed.
  if (!ChargeOutput(ctx)) return Close();
}

std::size_t connection::Consume(std::string_view data, std::string& out, loop_context& ctx) {
  std::size_t pos = 0;
  need_more_ = false;
  while (pos < data.size() && state_ == state::open) {
    std::size_t mark = out.size();  // whole answers end here
    try {
      if (!Step(data, pos, out, ctx)) return pos;
    } catch (const std::bad_alloc&) {
      // No memory to answer this request: drop what was written of its answer and refuse it.
      out.resize(std::min(out.size(), mark));
      in_body_ = false;
      need_more_ = false;
      Refuse(parse_error::overloaded, out, ctx);
      return data.size();
    }
  }
  if (state_ == state::closing && pos < data.size()) {
    linger_ = true;  // bytes after the last request are dropped; let the client read first
    return data.size();
  }
  return pos;
}

bool connection::Step(std::string_view data, std::size_t& pos, std::string& out,
                      loop_context& ctx) {
  if (in_body_) {
    body_reader::result r = body_.Consume(data.substr(pos));
    pos += r.consumed;
    if (r.failed) {
      out.resize(held_);  // the held response will never be sent
      in_body_ = false;
      Refuse(r.error, out, ctx);
      pos = data.size();
    } else if (r.done) {
      in_body_ = false;
      Finish();
    }
    return true;
  }
  if (out.size() >= kOutputHighMark) return false;  // back-pressure: the rest waits
  std::string_view rest = data.substr(pos);
  parse_result r = parser_.Parse(rest);
  if (r.state == parse_result::status::incomplete) {
    need_more_ = true;
    return false;
  }
  if (r.state == parse_result::status::error) {
    Refuse(r.error, out, ctx);
    pos = data.size();
    return true;
  }
  const head& h = parser_.head();
  if (h.expect_continue) out.append(kContinue);
  held_ = static_cast<std::uint32_t>(out.size());
  Respond(rest, out, ctx);
  pos += r.consumed;
  if (h.body == framing::none) {
    Finish();
    return true;
  }
  in_body_ = true;
  if (h.body == framing::chunked)
    body_.StartChunked();
  else
    body_.StartLength(h.content_length);
  return true;
}

void connection::Respond(std::string_view data, std::string& out, loop_context& ctx) {
  const head& h = parser_.head();
  response_head r;
  r.minor = h.minor;
  r.connection = !h.keep_alive       ? connection_header::close
                 : h.keep_alive_echo ? connection_header::keep_alive
                                     : connection_header::none;
  if (h.is_options_star) {  // about the server itself, not a resource: no handler
    AppendHead(out, r, ctx.dates.Text());
    return;
  }
  ctx.body.Clear();
  ctx.app.ServeHTTP(ctx.body, parser_.Request(data));
  r.content_type = ctx.body.ContentType();
  r.content_length = ctx.body.body().size();
  ctx.heads.Append(out, r, ctx.dates.Text());
  if (!h.is_head) out.append(ctx.body.body());
}

void connection::Finish() {
  bool keep = parser_.head().keep_alive;
  parser_.Reset();
  if (!keep) {
    state_ = state::closing;
    // The client may still be sending (more pipelined requests): linger instead of a reset.
    if (readable_) linger_ = true;
    return;
  }
  if (!nodelay_) {
    // A persistent connection's responses must not wait on Nagle's algorithm for an ACK that
    // the client delays.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    nodelay_ = true;
  }
}

void connection::Refuse(parse_error e, std::string& out, loop_context& ctx) noexcept {
  std::size_t mark = out.size();
  try {
    AppendError(out, e, ctx.dates.Text());
  } catch (const std::bad_alloc&) {
    out.resize(mark);  // no memory even for the answer: the close says it
  }
  parser_.Reset();
  state_ = state::closing;
  linger_ = true;  // the rest of the request is probably on its way
}

bool connection::Flush(std::string& out, loop_context& ctx) {
  std::size_t n = Sendable(out);
  std::size_t sent = 0;
  while (sent < n) {
    ssize_t w = ::send(fd_, out.data() + sent, n - sent, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      w = 0;
    }
    sent += static_cast<std::size_t>(w);
    if (sent < n) {
      // The socket buffer is full. Ask to hear when it drains; the interest stays registered
      // from then on, so this costs one epoll_ctl per connection at most.
      if (!out_armed_) {
        out_armed_ = true;
        if (!Arm(ctx)) return false;
      }
      break;
    }
  }
  if (sent == out.size())
    out.clear();
  else
    out.erase(0, sent);
  if (in_body_) held_ -= static_cast<std::uint32_t>(sent);
  Moved(sent);
  return true;
}

bool connection::Arm(loop_context& ctx) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (out_armed_ ? EPOLLOUT : 0u);
  ev.data.ptr = this;
  return ::epoll_ctl(ctx.epfd, EPOLL_CTL_MOD, fd_, &ev) == 0;
}

bool connection::Charge(std::size_t n, loop_context& ctx) {
  if (budget_.Take(n)) return true;
  return ctx.room && ctx.room->MakeRoom(n, this) && budget_.Take(n);
}

bool connection::Reserve(std::size_t need, loop_context& ctx) {
  if (need <= in_cap_) return true;
  // Geometric growth: a head trickled in byte by byte is copied a few times, not once a byte.
  std::size_t cap = RoundUp(std::max(need, 2 * std::size_t{in_cap_}));
  cap = std::min(cap, RoundUp(std::max(need, kMaxCarried + loop_context::kReadSize)));
  std::size_t more = cap - in_cap_;
  if (!Charge(more, ctx)) return false;
  if (!Resize(cap)) {
    budget_.Give(more);
    return false;
  }
  return true;
}

bool connection::Resize(std::size_t cap) {
  auto other = std::unique_ptr<char[]>(new (std::nothrow) char[cap]);
  if (!other) return false;
  if (in_len_ > 0) std::memcpy(other.get(), in_.get(), in_len_);
  in_ = std::move(other);
  in_cap_ = static_cast<std::uint32_t>(cap);
  return true;
}

void connection::Drop() noexcept {
  budget_.Give(in_cap_);
  in_.reset();  // an idle connection holds no buffer
  in_len_ = in_cap_ = 0;
}

bool connection::Keep(std::string_view rest, loop_context& ctx) {
  if (rest.empty()) {
    Drop();
    return true;
  }
  if (in_len_ > 0) {  // rest is the end of what is carried
    std::memmove(in_.get(), rest.data(), rest.size());
    in_len_ = static_cast<std::uint32_t>(rest.size());
    // Requests parsed out of a large carry leave a small one: give the room back (or, with no
    // memory for the smaller copy, keep the larger one).
    std::size_t cap = RoundUp(rest.size());
    std::size_t old = in_cap_;
    if (old > 4 * kCarryStep && rest.size() <= old / 4 && Resize(cap)) budget_.Give(old - cap);
    return true;
  }
  if (!Reserve(rest.size(), ctx)) return false;
  std::memcpy(in_.get(), rest.data(), rest.size());
  in_len_ = static_cast<std::uint32_t>(rest.size());
  return true;
}

bool connection::Carry(std::string_view more, loop_context& ctx) {
  if (!Reserve(in_len_ + more.size(), ctx)) return false;
  std::memcpy(in_.get() + in_len_, more.data(), more.size());
  in_len_ += static_cast<std::uint32_t>(more.size());
  return true;
}

void connection::Overload(std::string& out, loop_context& ctx) {
  Drop();
  need_more_ = false;
  Refuse(parse_error::overloaded, out, ctx);
}

bool connection::Discard(std::size_t n, loop_context& ctx) {
  // TCP drops the bytes without copying them (tcp(7), MSG_TRUNC); other stream sockets copy
  // them into the scratch buffer, which holds nothing we still need.
  while (n > 0) {
    ssize_t r = ::recv(fd_, ctx.in.get(), n, MSG_TRUNC);
    if (r < 0 && errno == EINTR) continue;
    // Bytes left in the socket were answered already: read again, they would be answered twice.
    if (r <= 0) return false;
    n -= std::min(n, static_cast<std::size_t>(r));
  }
  return true;
}

bool connection::ChargeOutput(loop_context& ctx) {
  std::size_t want = out_ ? sizeof(std::string) + out_->capacity() : 0;
  if (want > out_charge_ && !Charge(want - out_charge_, ctx)) return false;
  if (want < out_charge_) budget_.Give(out_charge_ - want);
  out_charge_ = static_cast<std::uint32_t>(want);
  return true;
}

bool connection::KeepOutput(loop_context& ctx) {
  try {
    out_ = std::make_unique<std::string>(ctx.out);
  } catch (const std::bad_alloc&) {
    return false;
  }
  ctx.out.clear();  // its capacity stays in place for the next connection
  return true;
}

void connection::StartLinger(loop_context& ctx) {
  ::shutdown(fd_, SHUT_WR);
  state_ = state::lingering;
  lingered_ = 0;
  Drain(ctx);
}

void connection::Drain(loop_context& ctx) {
  for (int reads = 0; readable_; ++reads) {
    if (reads == kReadsPerEvent) {  // the same bound as Serve's: its turn comes again
      if (!Arm(ctx)) return Close();
      return;
    }
    ssize_t n = ::read(fd_, ctx.in.get(), loop_context::kReadSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        readable_ = false;
        return;
      }
      return Close();
    }
    if (n == 0) return Close();  // the client has read our answer and gone
    lingered_ += static_cast<std::uint32_t>(n);
    if (lingered_ > kLingerBytes) return Close();
    if (static_cast<std::size_t>(n) < loop_context::kReadSize && !hup_) readable_ = false;
  }
}

}  // namespace http
