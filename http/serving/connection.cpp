// The connection state machine: open → closing → lingering → closed.
#include "http/serving/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace http {

connection::~connection() {
  if (state_ != state::closed) ::close(fd_);
}

void connection::Close(memory_budget& b) noexcept {
  if (state_ == state::closed) return;
  ::close(fd_);  // also leaves the epoll set
  state_ = state::closed;
  input_.Clear(b);
  output_.Clear(b);
}

void connection::Evict(loop_context& ctx) noexcept {
  // A request cut in half with nothing queued before it can still be answered; a client whose
  // answers are backed up cannot.
  if (state_ != state::open || !input_.carried() || in_body_ || !output_.empty())
    return Close(ctx.budget);
  input_.Clear(ctx.budget);
  ctx.out.clear();  // between events the scratch holds nothing of anyone's
  Refuse(parse_error::overloaded, ctx.out, ctx);
  // The answer goes whole or not at all: keeping the rest would take memory while giving it up.
  std::uint32_t sent = 0;
  if (output_.Send(fd_, ctx.out, sent) != output::status::sent) return Close(ctx.budget);
  StartLinger(ctx);
}

bool connection::Unread() const noexcept {
  char byte;
  return ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void connection::OnEvent(std::uint32_t events, loop_context& ctx) {
  if (state_ == state::closed) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
    input_.Ready((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
  if (state_ == state::lingering) return Linger(ctx);
  Serve(ctx);
}

void connection::Serve(loop_context& ctx) {
  // The loop's output buffer is scratch for one event: whatever a connection that ended early
  // left in it is not ours.
  ctx.out.clear();
  std::string& out = output_.Buffer(ctx.out);
  if (!out.empty() && !Write(out, ctx)) return Close(ctx.budget);
  int reads = 0;
  const bool spent = ctx.budget.spent();
  while (state_ == state::open) {
    // Only what may be sent counts: an answer withheld until its body is read waits on reading that
    // body.
    if (output_.Sendable(out) >= kOutputHighMark) {
      if (!Write(out, ctx)) return Close(ctx.budget);
      if (output_.Sendable(out) >= kOutputHighMark) break;  // wait until the client reads
    }
    if (!input_.parsable()) {
      if (!input_.readable()) break;
      // This event spent the spare: the loop takes it back before this connection reads more,
      // so a second refusal does not find the spare gone while older holders keep their memory.
      if (reads++ == kReadsPerEvent || (!spent && ctx.budget.spent())) {
        // Edge-triggered epoll reports no more for bytes already waiting: asking again for the
        // same interest puts the connection back at the end of the ready list.
        if (!Arm(ctx)) return Close(ctx.budget);
        break;
      }
    }
    std::string_view data;
    // Backed up: answers wait for the client (one withheld until its body is read waits for us, not
    // it).
    bool backed_up = output_.Sendable(out) > 0;
    input::status s = input_.Next(fd_, ctx.in.get(), backed_up, data, ctx.budget);
    if (s == input::status::data) {
      bool partial = false;
      std::size_t used = Consume(data, out, partial, ctx);
      std::uint32_t& p = spot.progress;
      p += static_cast<std::uint32_t>(std::min<std::size_t>(used, UINT32_MAX - p));
      s = input_.Settle(fd_, ctx.in.get(), data, used, partial, ctx.budget);
    }
    if (s == input::status::broken) return Close(ctx.budget);
    if (s == input::status::none) break;
    if (s == input::status::memory) {  // no memory to carry the request: refused
      input_.Clear(ctx.budget);
      Abandon(out);
      Refuse(parse_error::overloaded, out, ctx);
    }
    if (!Write(out, ctx)) return Close(ctx.budget);  // all answers to one read in one write
  }
  EndEvent(out, ctx);
}

void connection::EndEvent(std::string& out, loop_context& ctx) {
  bool unsent = output_.Sendable(out) > 0;
  if (state_ == state::closing && !unsent) {
    output_.Clear(ctx.budget);
    input_.Clear(ctx.budget);
    if (linger_) return StartLinger(ctx);
    return Close(ctx.budget);
  }
  if (state_ == state::open && input_.eof() && !unsent)
    return Close(ctx.budget);                                    // nothing more will come
  if (!output_.Keep(out, ctx.budget)) return Close(ctx.budget);  // no memory for what is left
}

std::size_t connection::Consume(std::string_view data, std::string& out, bool& partial,
                                loop_context& ctx) {
  std::size_t pos = 0;
  bool retried = false;
  while (pos < data.size() && state_ == state::open) {
    std::size_t mark = out.size();  // whole answers end here
    try {
      if (!Step(data, pos, out, partial, ctx)) return pos;
    } catch (const std::bad_alloc&) {
      // No memory to answer this request: what was written of its answer goes, and the request is
      // parsed and answered once more with the loop's spare given up; failing that, refused.
      out.resize(std::min(out.size(), mark));
      Abandon(out);
      parser_.Reset();
      if (!retried && ctx.budget.Refused(0)) {
        retried = true;
        continue;
      }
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

bool connection::Step(std::string_view data, std::size_t& pos, std::string& out, bool& partial,
                      loop_context& ctx) {
  if (in_body_) {
    body_reader::result r = body_.Consume(data.substr(pos));
    pos += r.consumed;
    if (r.failed) {
      Abandon(out);
      Refuse(r.error, out, ctx);
      pos = data.size();
    } else if (r.done) {
      Deliver();
      EndExchange();
    }
    return true;
  }
  if (out.size() >= kOutputHighMark) return false;  // back-pressure: the rest waits
  std::string_view rest = data.substr(pos);
  parse_result r = parser_.Parse(rest);
  if (r.state == parse_result::status::incomplete) {
    partial = true;
    return false;
  }
  if (r.state == parse_result::status::error) {
    Refuse(r.error, out, ctx);
    pos = data.size();
    return true;
  }
  const request_head& h = parser_.head();
  if (h.expect_continue) out.append(kContinue);
  Withhold(out);
  Respond(rest, out, ctx);
  pos += r.consumed;
  if (h.body == framing::none) {
    Deliver();
    EndExchange();
    return true;
  }
  in_body_ = true;  // its answer stays withheld until Deliver or Abandon
  if (h.body == framing::chunked)
    body_.StartChunked();
  else
    body_.StartLength(h.content_length);
  return true;
}

void connection::Respond(std::string_view data, std::string& out, loop_context& ctx) {
  const request_head& h = parser_.head();
  response_head r;
  r.minor = h.minor;
  r.connection = !h.keep_alive       ? connection_header::close
                 : h.keep_alive_echo ? connection_header::keep_alive
                                     : connection_header::none;
  if (h.is_options_star) {  // about the server itself, not a resource: no handler
    AppendResponseHead(out, r, ctx.dates.Text());
    return;
  }
  ctx.body.Clear();
  ctx.app.ServeHTTP(ctx.body, parser_.Request(data));
  r.content_type = ctx.body.ContentType();
  r.content_length = ctx.body.body().size();
  ctx.response_heads.Append(out, r, ctx.dates.Text());
  if (!h.headers_only) out.append(ctx.body.body());
}

// An answer to a request is withheld from the moment it is begun until the request's body has been
// read: a client must not read an answer to a request it is still sending. These three are the
// only places that say so.
void connection::Withhold(const std::string& out) noexcept { output_.Withhold(out); }

void connection::Deliver() noexcept {
  in_body_ = false;
  output_.Release();
}

void connection::Abandon(std::string& out) noexcept {
  in_body_ = false;
  output_.DropWithheld(out);
}

void connection::EndExchange() {
  bool keep = parser_.head().keep_alive;
  parser_.Reset();
  if (!keep) {
    state_ = state::closing;
    // The client may still be sending (more pipelined requests): linger instead of a reset.
    if (input_.readable()) linger_ = true;
    return;
  }
  if (!nodelay_) {
    // A persistent connection's answers must not wait on Nagle's algorithm for an ACK that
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

bool connection::Write(std::string& out, loop_context& ctx) {
  output::status s = output_.Send(fd_, out, spot.progress);
  if (s == output::status::broken) return false;
  // The socket buffer is full. Ask to hear when it drains; the interest stays registered from
  // then on, so this costs one epoll_ctl per connection at most.
  if (s == output::status::blocked && !out_armed_) {
    out_armed_ = true;
    return Arm(ctx);
  }
  return true;
}

bool connection::Arm(loop_context& ctx) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (out_armed_ ? EPOLLOUT : 0u);
  ev.data.ptr = this;
  return ::epoll_ctl(ctx.epfd, EPOLL_CTL_MOD, fd_, &ev) == 0;
}

void connection::StartLinger(loop_context& ctx) {
  ::shutdown(fd_, SHUT_WR);
  state_ = state::lingering;
  spot.drained = 0;
  Linger(ctx);
}

void connection::Linger(loop_context& ctx) {
  input::status s = input_.Skip(fd_, ctx.in.get(), kReadsPerEvent, spot.drained);
  // Over once the client has read our answer and gone, or sent more than we wait through.
  if (s == input::status::broken || input_.eof() || spot.drained > kLingerBytes)
    return Close(ctx.budget);
  // The same bound as Serve's: its turn comes again.
  if (s == input::status::data && !Arm(ctx)) Close(ctx.budget);
}

}  // namespace http
