// libFuzzer target for a whole connection on one event loop, over a socket pair: the same bytes
// sent in one piece and in pieces the input picks must draw the same answer, byte for byte.
//
// Input: byte 0 holds the number of cuts (low four bits), a scale for them (bit 6) and whether
// the client half-closes right after its last byte (bit 7); then one byte per cut, each the
// length of a piece; then the bytes to send.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/protocol/handler.h"
#include "http/serving/loop.h"
#include "http/serving/loop_harness.h"

namespace {

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "connection_fuzz: %s\n", what);
  std::abort();
}

// Answers with the target, so that answers to different requests differ and a view into a
// buffer that has since moved would show. Targets under /big are answered at length, so that a
// few pipelined requests fill the socket and reach the server's back-pressure; a budget per
// connection keeps a long pipeline of them from costing megabytes.
class echo_handler final : public http::handler {
 public:
  void ServeHTTP(http::response_writer& w, const http::request& req) const override {
    std::size_t want = 1;
    if (req.target.starts_with("/big") && budget >= kBig) {
      want = kBig;
      budget -= kBig;
    }
    for (std::size_t sent = 0; sent < want; sent += req.target.size() + 1) {
      w.Write(req.target);
      w.Write("\n");
    }
  }
  static constexpr std::size_t kBig = 40000;
  mutable std::size_t budget = 0;  // set afresh for every connection
};

echo_handler& Handler() {
  static echo_handler handler;
  return handler;
}

http::event_loop& Loop() {
  static http::event_loop loop(Handler());
  static const bool opened = !loop.Open();
  Require(opened, "cannot open the event loop");
  return loop;
}

// What the client saw of the server: its bytes, and whether it ended its side (by a FIN or a
// reset).
using exchange = harness::inbox;

// Turns the loop and reads until two rounds in a row bring nothing: one round may only have
// let the server see that the client read, which it answers in the next.
void Settle(int fd, exchange& x, int rounds) {
  int idle = 0;
  for (int i = 0; i < rounds && idle < 2; ++i) {
    Loop().RunOnce(0);
    idle = harness::Read(fd, x) ? 0 : idle + 1;
  }
}

// Sends all of `bytes`, letting the server work whenever the socket is full. False when not all
// could be sent: the server has gone, or stopped reading.
bool Send(int fd, std::string_view bytes, exchange& x) {
  for (int tries = 0; !bytes.empty() && tries < 4096; ++tries) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      Settle(fd, x, 8);
    } else {
      return false;
    }
  }
  return bytes.empty();
}

exchange Run(std::string_view payload, const std::vector<std::size_t>& cuts, bool half_close) {
  const harness::socket_pair sv = harness::Pair();
  Require(sv.client >= 0, "socketpair failed");
  const int client = sv.client, server = sv.server;
  Require(Loop().Add(server), "the loop refused the socket");
  Handler().budget = 12 * echo_handler::kBig;  // past the output high mark and a socket's buffer

  exchange x;
  std::size_t at = 0;
  bool sending = true;  // once a piece could not go whole, later ones would tear the stream
  for (std::size_t k = 0; k <= cuts.size() && sending; ++k) {
    std::size_t end = k < cuts.size() ? cuts[k] : payload.size();
    if (end <= at) continue;
    sending = Send(client, payload.substr(at, end - at), x);
    at = end;
    if (k < cuts.size()) Settle(client, x, 64);
  }
  if (half_close) ::shutdown(client, SHUT_WR);
  Settle(client, x, 256);
  ::shutdown(client, SHUT_WR);
  // Generous: pipelined /big answers can take a few hundred rounds to drain.
  for (int i = 0; i < 4096 && !x.ended(); ++i) {
    Loop().RunOnce(0);
    harness::Read(client, x);
  }
  Require(x.ended(), "the server kept its side open after the client ended its own");

  ::close(client);
  // No other descriptor is opened meanwhile, so the number still names the server's socket.
  for (int i = 0; i < 64 && harness::FdOpen(server); ++i) Loop().RunOnce(0);
  Require(!harness::FdOpen(server), "the server kept the socket after the client left");
  return x;
}

void Show(const char* label, const std::string& s) {
  std::fprintf(stderr, "  %s (%zu bytes): %s\n", label, s.size(), harness::Escaped(s).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t count = data[0] & 0x0f;
  const std::size_t scale = data[0] & 0x40 ? 16 : 1;
  const bool half_close = data[0] & 0x80;
  if (size < 1 + count) return 0;
  std::string_view payload(reinterpret_cast<const char*>(data + 1 + count), size - 1 - count);

  std::vector<std::size_t> cuts;
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    at += data[1 + i] * scale;
    if (at >= payload.size()) break;
    cuts.push_back(at);
  }

  // Date values change with the clock; everything else must match.
  std::string whole = harness::Undated(Run(payload, {}, half_close).bytes);
  std::string split = harness::Undated(Run(payload, cuts, half_close).bytes);
  if (whole != split) {
    std::fprintf(stderr, "connection_fuzz: the answer depends on how the request was cut (at");
    for (std::size_t c : cuts) std::fprintf(stderr, " %zu", c);
    std::fprintf(stderr, ")\n");
    Show("whole", whole);
    Show("cut", split);
    std::abort();
  }
  return 0;
}
