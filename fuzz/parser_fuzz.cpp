// libFuzzer target for the request-head parser. The input after its first byte is a stream of
// pipelined heads; read whole, cut where that byte says, or byte by byte, it must parse alike.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "http/protocol/errors.h"
#include "http/protocol/parser.h"

namespace {

using status = http::parse_result::status;

constexpr std::size_t kBytewise = 2 * http::kMaxRequestLine;

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "parser_fuzz: %s\n", what);
  std::abort();
}

// One answer of the parser. Offsets are from the start of the whole stream, so answers from
// different feeds of the same bytes compare equal exactly when they mean the same thing.
struct outcome {
  status state = status::incomplete;
  http::parse_error error{};
  std::size_t start = 0;
  std::size_t consumed = 0;
  http::request_head facts;
  std::size_t method_off = 0, method_len = 0, target_off = 0, target_len = 0;
};

bool SameHead(const http::request_head& a, const http::request_head& b) {
  return a.method_len == b.method_len && a.target_off == b.target_off &&
         a.target_len == b.target_len && a.minor == b.minor && a.keep_alive == b.keep_alive &&
         a.keep_alive_echo == b.keep_alive_echo && a.expect_continue == b.expect_continue &&
         a.headers_only == b.headers_only && a.is_options_star == b.is_options_star &&
         a.body == b.body && a.content_length == b.content_length;
}

bool Same(const outcome& a, const outcome& b) {
  if (a.state != b.state || a.start != b.start) return false;
  if (a.state == status::error) return a.error == b.error;
  if (a.state == status::incomplete) return true;
  return a.consumed == b.consumed && SameHead(a.facts, b.facts) && a.method_off == b.method_off &&
         a.method_len == b.method_len && a.target_off == b.target_off &&
         a.target_len == b.target_len;
}

// tchar, written out again here rather than taken from the parser's own tables.
bool Token(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool Inside(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.size() <= whole.size() &&
         part.data() + part.size() <= whole.data() + whole.size();
}

// What any accepted head must satisfy, whatever the feed: these are what the connection and the
// handler take for granted.
void CheckHead(std::string_view all, const outcome& o, const http::request& req) {
  std::string_view head = all.substr(o.start, o.consumed);
  Require(head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n",
          "an accepted head does not end with an empty line");
  // A connection carries at most this much of a partial request.
  Require(o.consumed <= http::kMaxRequestLine + 2 + http::kMaxFieldSection,
          "an accepted head is longer than the limits allow");
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') Require(i + 1 < head.size() && head[i + 1] == '\n', "bare CR accepted");
    if (head[i] == '\n') Require(i > 0 && head[i - 1] == '\r', "bare LF accepted");
  }
  Require(Inside(req.method, head) && Inside(req.target, head), "a view lies outside the head");
  Require(!req.method.empty() && !req.target.empty(), "empty method or target accepted");
  for (char c : req.method) Require(Token(c), "method is not a token");
  for (char c : req.target)
    Require(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f,
            "target holds a byte outside visible ASCII");
  const http::request_head& h = o.facts;
  Require(req.minor == h.minor && (h.minor == 0 || h.minor == 1), "odd minor version");
  Require(h.headers_only == (req.method == "HEAD"), "headers_only disagrees with the method");
  Require(h.is_options_star == (req.method == "OPTIONS" && req.target == "*"),
          "is_options_star disagrees with the request line");
  Require(req.target != "*" || req.method == "OPTIONS", "asterisk target on another method");
  Require(req.method != "CONNECT", "CONNECT accepted");
  Require(h.body != http::framing::length || h.content_length > 0, "length framing of nothing");
  Require(h.body != http::framing::chunked || h.minor == 1, "chunked on HTTP/1.0");
  Require(!h.expect_continue || (h.minor == 1 && h.body != http::framing::none),
          "100-continue with nothing to wait for");
  Require(!h.keep_alive_echo || (h.minor == 0 && h.keep_alive), "keep-alive echoed on 1.1");
}

// Parses the stream request after request, as a connection would, with the bytes arriving in
// pieces that end at `cuts` (ascending offsets into `all`).
std::vector<outcome> Feed(std::string_view all, const std::vector<std::size_t>& cuts) {
  std::vector<outcome> got;
  http::request_parser parser;
  std::size_t start = 0;
  std::size_t next = 0;  // the first cut not yet reached
  // Bounded: every accepted head moves `start` on by at least four bytes.
  while (start < all.size()) {
    http::parse_result r;
    std::string_view seen;
    for (;;) {  // bounded by the number of cuts
      while (next < cuts.size() && cuts[next] <= start) ++next;
      std::size_t end = next < cuts.size() ? cuts[next] : all.size();
      seen = all.substr(start, end - start);
      r = parser.Parse(seen);
      Require(r.consumed <= seen.size(), "consumed more than it was given");
      if (r.state != status::incomplete || end == all.size()) break;
      Require(r.consumed == 0, "incomplete, yet consumed something");
      ++next;
    }
    outcome o;
    o.state = r.state;
    o.error = r.error;
    o.start = start;
    o.consumed = r.consumed;
    if (r.state == status::done) {
      o.facts = parser.head();
      http::request req = parser.Request(seen);
      o.method_off = static_cast<std::size_t>(req.method.data() - all.data());
      o.method_len = req.method.size();
      o.target_off = static_cast<std::size_t>(req.target.data() - all.data());
      o.target_len = req.target.size();
      Require(o.target_off == start + o.facts.target_off && o.target_len == o.facts.target_len &&
                  o.method_len == o.facts.method_len,
              "the request's views disagree with the head's offsets");
      CheckHead(all, o, req);
    }
    got.push_back(o);
    if (r.state != status::done) break;
    start += r.consumed;
    parser.Reset();
  }
  return got;
}

void Compare(const std::vector<outcome>& want, const std::vector<outcome>& got, const char* how) {
  bool same = want.size() == got.size();
  for (std::size_t i = 0; same && i < want.size(); ++i) same = Same(want[i], got[i]);
  if (same) return;
  std::fprintf(stderr, "parser_fuzz: fed %s, the answers differ from those for the whole input\n",
               how);
  for (std::size_t i = 0; i < want.size() || i < got.size(); ++i) {
    auto show = [](const char* label, const std::vector<outcome>& v, std::size_t k) {
      if (k >= v.size()) return;
      std::fprintf(stderr, "  %s #%zu: state %d error %d start %zu consumed %zu\n", label, k,
                   static_cast<int>(v[k].state), static_cast<int>(v[k].error), v[k].start,
                   v[k].consumed);
    };
    show("whole", want, i);
    show(how, got, i);
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned pick = data[0];
  std::string_view all(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t n = all.size();

  const std::vector<outcome> whole = Feed(all, {});

  // In proportion, so that one byte can place the cut anywhere in an input of any length.
  Compare(whole, Feed(all, {n * pick / 255}), "in two pieces");

  // Pieces of a fixed size, as from a reader with a small buffer; at most a few thousand, so
  // that inputs near the header-section limit still run quickly.
  std::vector<std::size_t> cuts;
  const std::size_t stride = (pick % 61 + 2) * (n / 4096 + 1);
  for (std::size_t at = stride; at < n; at += stride) cuts.push_back(at);
  Compare(whole, Feed(all, cuts), "in equal pieces");

  // Every cut at once; past the request-line limit and a little beyond, this costs more than
  // it finds, as the field-section limit is reached line by line.
  if (n > kBytewise) return 0;
  cuts.clear();
  for (std::size_t at = 1; at < n; ++at) cuts.push_back(at);
  Compare(whole, Feed(all, cuts), "one byte at a time");
  return 0;
}
