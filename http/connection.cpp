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

namespace http {
namespace {

// The most a partial request can occupy: a request line and a header section at their limits.
constexpr std::size_t kMaxCarried = kMaxRequestLine + 2 + kMaxFieldSection;
// The least room worth a read into a connection's own buffer.
constexpr std::size_t kMinRoom = 2048;

}  // namespace

connection::~connection() { Close(); }

void connection::Close() noexcept {
  if (state_ == state::closed) return;
  ::close(fd_);  // also leaves the epoll set
  state_ = state::closed;
  in_.reset();
  in_len_ = in_cap_ = 0;
  out_.reset();
}

void connection::OnEvent(std::uint32_t events, loop_context& ctx) {
  Acquire();
  if (state_ == state::closed) return;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) readable_ = true;
  // After a hang-up, read on until the end of the stream instead of trusting a short read.
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) hup_ = true;
  if (state_ == state::lingering) {
    Drain(ctx);
    return;
  }
  Serve(ctx);
}

void connection::Serve(loop_context& ctx) {
  // The loop's output buffer is scratch for one call: whatever a connection that ended early
  // left in it is not ours.
  ctx.out.clear();
  std::string& out = Output(ctx);
  if (!out.empty() && !Flush(out, ctx)) return Close();
  while (state_ == state::open) {
    if (out.size() >= kOutputHighMark) {
      if (!Flush(out, ctx)) return Close();
      if (out.size() >= kOutputHighMark) break;  // wait until the client reads
    }
    std::string_view data;
    if (in_len_ > 0 && !need_more_) {
      data = {in_.get(), in_len_};
    } else {
      if (!readable_ || eof_) break;
      char* dst = ctx.in.get();
      std::size_t room = loop_context::kReadSize;
      if (in_len_ > 0) {
        // A partial request keeps its own buffer, grown geometrically: a client that trickles
        // a head in byte by byte costs memory in proportion to what it has sent, and no copying.
        if (in_cap_ - in_len_ < kMinRoom && in_cap_ < kMaxCarried)
          Reserve(std::min(std::max<std::size_t>(2 * in_cap_, in_len_ + kMinRoom), kMaxCarried));
        dst = in_.get() + in_len_;
        room = in_cap_ - in_len_;
      }
      ssize_t n = ::read(fd_, dst, room);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          readable_ = false;
          break;
        }
        return Close();
      }
      if (n == 0) {
        eof_ = true;
        break;
      }
      // A short read drained the socket; with edge-triggered epoll, new bytes bring a new
      // event, so there is no need to pay for a read that only says EAGAIN.
      if (static_cast<std::size_t>(n) < room && !hup_) readable_ = false;
      if (in_len_ > 0) {
        in_len_ += static_cast<std::uint32_t>(n);
        data = {in_.get(), in_len_};
      } else {
        data = {dst, static_cast<std::size_t>(n)};
      }
    }
    std::size_t used = Consume(data, out, ctx);
    Keep(data.substr(used));
    if (!Flush(out, ctx)) return Close();  // all responses from one read in one write
  }

  bool pending = Sendable(out) > 0;
  if (state_ == state::closing && !pending) {
    out_.reset();
    if (linger_) return StartLinger(ctx);
    return Close();
  }
  if (state_ == state::open && eof_ && !pending) return Close();  // nothing more will come
  if (out.empty()) {
    out_.reset();
  } else if (!out_) {
    // The socket did not take everything: keep the rest, and leave the loop's buffer empty
    // (and its capacity in place) for the next connection.
    out_ = std::make_unique<std::string>(ctx.out);
    ctx.out.clear();
  }
}

std::size_t connection::Consume(std::string_view data, std::string& out, loop_context& ctx) {
  std::size_t pos = 0;
  need_more_ = false;
  while (pos < data.size() && state_ == state::open) {
    if (!in_body_) {
      if (out.size() >= kOutputHighMark) return pos;  // back-pressure: the rest waits
      std::string_view rest = data.substr(pos);
      parse_result r = parser_.Parse(rest);
      if (r.state == parse_result::status::incomplete) {
        need_more_ = true;
        return pos;
      }
      if (r.state == parse_result::status::error) {
        Refuse(r.error, out, ctx);
        return data.size();
      }
      const head& h = parser_.head();
      if (h.expect_continue) out.append(kContinue);
      held_ = static_cast<std::uint32_t>(out.size());
      Respond(rest, out, ctx);
      pos += r.consumed;
      if (h.body == framing::none) {
        Finish();
        continue;
      }
      in_body_ = true;
      if (h.body == framing::chunked)
        body_.StartChunked();
      else
        body_.StartLength(h.content_length);
    } else {
      body_reader::result r = body_.Consume(data.substr(pos));
      pos += r.consumed;
      if (r.failed) {
        out.resize(held_);  // the held response will never be sent
        in_body_ = false;
        Refuse(r.error, out, ctx);
        return data.size();
      }
      if (r.done) {
        in_body_ = false;
        Finish();
      }
    }
  }
  if (state_ == state::closing && pos < data.size()) {
    linger_ = true;  // bytes after the last request are dropped; let the client read first
    return data.size();
  }
  return pos;
}

void connection::Respond(std::string_view data, std::string& out, loop_context& ctx) {
  const head& h = parser_.head();
  response_head r;
  r.minor = h.minor;
  r.connection = !h.keep_alive      ? connection_header::close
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

void connection::Refuse(parse_error e, std::string& out, loop_context& ctx) {
  AppendError(out, e, ctx.dates.Text());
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
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.ptr = this;
        if (::epoll_ctl(ctx.epfd, EPOLL_CTL_MOD, fd_, &ev) != 0) return false;
        out_armed_ = true;
      }
      break;
    }
  }
  if (sent == out.size())
    out.clear();
  else
    out.erase(0, sent);
  if (in_body_) held_ -= static_cast<std::uint32_t>(sent);
  return true;
}

void connection::Reserve(std::size_t cap) {
  if (in_cap_ >= cap) return;
  auto bigger = std::make_unique<char[]>(cap);
  if (in_len_ > 0) std::memcpy(bigger.get(), in_.get(), in_len_);
  in_ = std::move(bigger);
  in_cap_ = static_cast<std::uint32_t>(cap);
}

void connection::Keep(std::string_view rest) {
  if (rest.empty()) {
    in_.reset();  // an idle connection holds no buffer
    in_len_ = in_cap_ = 0;
    return;
  }
  if (in_ && rest.data() >= in_.get() && rest.data() < in_.get() + in_cap_) {
    std::memmove(in_.get(), rest.data(), rest.size());
  } else {
    in_len_ = 0;
    Reserve(need_more_ ? std::max(rest.size(), kMinRoom) : rest.size());
    std::memcpy(in_.get(), rest.data(), rest.size());
  }
  in_len_ = static_cast<std::uint32_t>(rest.size());
}

void connection::StartLinger(loop_context& ctx) {
  ::shutdown(fd_, SHUT_WR);
  state_ = state::lingering;
  lingered_ = 0;
  Drain(ctx);
}

void connection::Drain(loop_context& ctx) {
  while (readable_) {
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
