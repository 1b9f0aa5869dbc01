// libFuzzer target for body framing. The first byte picks chunked or Content-Length (whose value
// then follows) and where to cut; the body read whole, in pieces and byte by byte must agree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "http/protocol/body.h"
#include "http/protocol/errors.h"

namespace {

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "body_fuzz: %s\n", what);
  std::abort();
}

struct outcome {
  std::size_t consumed = 0;  // over all pieces
  bool done = false;
  bool failed = false;
  http::parse_error error{};
};

bool Same(const outcome& a, const outcome& b) {
  return a.consumed == b.consumed && a.done == b.done && a.failed == b.failed &&
         (!a.failed || a.error == b.error);
}

struct mode {
  bool chunked = true;
  std::uint64_t length = 0;
};

http::body_reader Start(const mode& f) {
  http::body_reader r;
  if (f.chunked)
    r.StartChunked();
  else
    r.StartLength(f.length);
  return r;
}

// Reads the body from pieces ending at `cuts` (ascending offsets into `all`), as a connection
// does: each piece is offered once, and reading stops at the body's end or at an error.
outcome Feed(std::string_view all, const mode& f, const std::vector<std::size_t>& cuts) {
  http::body_reader reader = Start(f);
  outcome o;
  std::size_t at = 0;
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    std::size_t end = k < cuts.size() ? cuts[k] : all.size();
    if (end < at) continue;
    std::string_view piece = all.substr(at, end - at);
    http::body_reader::result r = reader.Consume(piece);
    Require(r.consumed <= piece.size(), "consumed more than it was given");
    Require(!(r.done && r.failed), "both done and failed");
    o.consumed += r.consumed;
    if (r.failed) {
      o.failed = true;
      o.error = r.error;
      return o;
    }
    if (r.done) {
      o.done = true;
      // The bytes after the end belong to the next request: none may be taken.
      http::body_reader::result again = reader.Consume(all.substr(o.consumed));
      Require(again.consumed == 0 && again.done && !again.failed, "read on past the end");
      return o;
    }
    // The reader never holds bytes back, so an unfinished body takes every byte offered.
    Require(r.consumed == piece.size(), "left bytes unread without ending or failing");
    at = end;
  }
  return o;
}

// Walks an accepted chunked body by its sizes alone, trusting the reader only to have checked
// the grammar of each line, and returns where it ends.
std::size_t ChunkedEnd(std::string_view body) {
  std::size_t at = 0;
  for (;;) {  // bounded: every round moves `at` on to a later CRLF
    std::uint64_t size = 0;
    std::size_t digits = 0;
    while (at < body.size()) {
      char c = body[at];
      int v = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (v < 0) break;
      size = size * 16 + static_cast<std::uint64_t>(v);
      ++digits;
      ++at;
    }
    Require(digits > 0, "accepted a chunk line without a size");
    std::size_t eol = body.find("\r\n", at);
    Require(eol != std::string_view::npos, "accepted a chunk line without CRLF");
    at = eol + 2;
    if (size == 0) break;
    Require(size <= body.size() - at, "accepted a chunk shorter than its size");
    at += static_cast<std::size_t>(size);
    Require(body.substr(at, 2) == "\r\n", "accepted chunk data not followed by CRLF");
    at += 2;
  }
  for (;;) {  // trailer lines, then the empty line
    std::size_t eol = body.find("\r\n", at);
    Require(eol != std::string_view::npos, "accepted a trailer line without CRLF");
    bool empty = eol == at;
    at = eol + 2;
    if (empty) return at;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned pick = data[0] >> 2;
  mode f;
  std::size_t skip = 1;
  if (data[0] & 1) {
    if (size < 3) return 0;
    f.chunked = false;
    f.length = data[1] | static_cast<std::uint64_t>(data[2]) << 8;
    // Lengths far past any input: the count must not wrap or end early.
    if (data[0] & 2) f.length = (f.length << 40) | 0xffffffffu;
    skip = 3;
  }
  std::string_view all(reinterpret_cast<const char*>(data + skip), size - skip);
  const std::size_t n = all.size();

  const outcome whole = Feed(all, f, {});
  if (!f.chunked) {
    Require(!whole.failed, "a Content-Length body failed");
    Require(whole.done == (f.length <= n), "a Content-Length body ended at the wrong time");
    Require(whole.consumed == (whole.done ? f.length : n), "a Content-Length body took too much");
  } else if (whole.done) {
    Require(ChunkedEnd(all) == whole.consumed, "the chunked body ended elsewhere than its framing");
  }

  std::vector<std::vector<std::size_t>> feeds;
  feeds.push_back({n * pick / 63});
  feeds.emplace_back();
  const std::size_t stride = pick % 29 + 2;
  for (std::size_t at = stride; at < n; at += stride) feeds.back().push_back(at);
  feeds.emplace_back();
  for (std::size_t at = 1; at < n; ++at) feeds.back().push_back(at);
  const char* names[] = {"in two pieces", "in equal pieces", "one byte at a time"};
  for (std::size_t i = 0; i < feeds.size(); ++i) {
    outcome got = Feed(all, f, feeds[i]);
    if (Same(whole, got)) continue;
    std::fprintf(stderr,
                 "body_fuzz: fed %s: consumed %zu done %d failed %d error %d; whole: consumed %zu "
                 "done %d failed %d error %d\n",
                 names[i], got.consumed, got.done, got.failed, static_cast<int>(got.error),
                 whole.consumed, whole.done, whole.failed, static_cast<int>(whole.error));
    std::abort();
  }
  return 0;
}
