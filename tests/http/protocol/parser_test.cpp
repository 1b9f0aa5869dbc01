// Feeds request heads to the parser whole, cut in two at every offset, and one byte at a time.
// The network decides where a head is cut, so each way must reach the same verdict: the head's
// length and what the server reads from it, or the reason and status of a refusal.
#include "http/protocol/parser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/protocol/errors.h"
#include "http/protocol/split.h"

namespace {

using namespace std::literals;
using http::framing;
using http::kMaxFieldSection;
using http::kMaxRequestLine;
using http::parse_error;
using status = http::parse_result::status;

// What the server takes from a complete head. The defaults describe "GET / HTTP/1.1" with no
// body and nothing asked of the server.
struct facts {
  // Method and target are owned strings, so an outcome outlives the bytes it was read from. Table
  // entries name just the fields that differ from these defaults.
  std::string method = "GET";
  std::string target = "/";
  // The minor version the request is served as, not the one sent: a request for HTTP/1.2 is
  // expected to give 1 here.
  int minor = 1;
  // On 1.1 the connection persists unless "close" is among the options; on 1.0 it closes unless
  // keep-alive is asked for. With both options present, close wins.
  bool keep_alive = true;
  // Expected for a 1.0 client that asks for keep-alive and gets it. On 1.1 persistence is the
  // default, so the same header leaves this false.
  bool echo = false;    // keep_alive_echo
  // Expected only where a 1.1 request with a body asks for it. The same header without a body, or
  // on 1.0, is accepted and leaves this false.
  bool expect = false;  // expect_continue
  bool headers_only = false;
  // Needs both the method and the asterisk: OPTIONS on a path leaves it false, and the asterisk
  // with GET is refused.
  bool star = false;  // is_options_star
  // A Content-Length of 0 is expected to leave this at none, just as if there were no such header,
  // so there is a single way to say "no body".
  framing body = framing::none;
  // Stays 0 for chunked bodies and for none. The full 64-bit range is in use: 18446744073709551615
  // is accepted, and one more is refused as a bad length.
  std::uint64_t length = 0;
  // Compares field by field, so a sample also checks what it does not name: a head that wrongly
  // turned on `echo` would fail a plain Done({}).
  bool operator==(const facts&) const = default;
};

// The verdict on one head in a form that can be compared as a whole. Only the fields that go with
// `end` are filled in; the others must keep their defaults on both sides, or two equal verdicts
// would compare unequal.
struct outcome {
  status end = status::incomplete;
  std::size_t consumed = 0;  // when done
  facts head;                // when done
  parse_error error{};       // when refused
  int code = 0;              // StatusOf(error)
  bool operator==(const outcome&) const = default;
};

// Stands for "the whole sample" in an expected outcome. Check replaces it with the sample's size
// before comparing, so it must not reach a comparison itself.
constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

// The second argument is needed only when bytes follow the head; otherwise the head is expected to
// end where the sample does.
outcome Done(facts f, std::size_t consumed = kWhole) {
  return {status::done, consumed, std::move(f)};
}
// Takes the status beside the reason, so a sample fails if the parser picks another reason and
// also if StatusOf maps the right reason to another status.
outcome Refused(parse_error e, int code) { return {status::error, 0, {}, e, code}; }
// A default outcome is the incomplete one, with nothing consumed and no error.
outcome Pending() { return {}; }

// GoogleTest finds this by its name and argument type and uses it for EXPECT_EQ and PrintToString.
// The fields printed depend on the verdict, as the rest are defaults.
void PrintTo(const outcome& o, std::ostream* os) {
  switch (o.end) {
    case status::incomplete:
      *os << "incomplete";
      return;
    case status::error:
      *os << "refused: parse_error " << static_cast<int>(o.error) << ", status " << o.code;
      return;
    case status::done:
      break;
  }
  const facts& f = o.head;
  *os << "done after " << o.consumed << " bytes: " << f.method << ' ';
  // The samples at the request-line limit have very long targets, so above 60 bytes the length is
  // printed instead. Two targets of equal length but different text therefore look the same in a
  // failure report.
  if (f.target.size() > 60)
    *os << "<target of " << f.target.size() << " bytes>";
  else
    *os << f.target;
  *os << " 1." << f.minor << " keep_alive=" << f.keep_alive << " echo=" << f.echo
      << " expect=" << f.expect << " headers_only=" << f.headers_only << " star=" << f.star
      << " body=" << static_cast<int>(f.body) << " length=" << f.length;
}

// Turns the parser's state after its last call into an outcome. `data` must be the same bytes that
// call was given, since the request is built from the parser's findings together with them. An
// incomplete result falls through both branches and leaves the default outcome.
outcome Observe(const http::request_parser& p, http::parse_result r, std::string_view data) {
  outcome o;
  o.end = r.state;
  // The head is not read after a refusal, and `consumed` stays 0: how far the parser got may
  // differ with the cut, while the reason and status may not.
  if (r.state == status::error) {
    o.error = r.error;
    o.code = http::StatusOf(r.error);
  } else if (r.state == status::done) {
    const http::request_head& h = p.head();
    http::request q = p.Request(data);
    o.consumed = r.consumed;
    // These values go in by position and must follow the order of the fields in facts. Five bools
    // stand in a row, so two of them swapped would still compile and show up only as failing
    // samples.
    o.head = {std::string(q.method), std::string(q.target), q.minor,
              h.keep_alive,          h.keep_alive_echo,     h.expect_continue,
              h.headers_only,        h.is_options_star,     h.body,
              h.content_length};
  }
  return o;
}

// The baseline: one call on a new parser with everything at hand.
outcome Whole(std::string_view data) {
  http::request_parser p;
  return Observe(p, p.Parse(data), data);
}

// The parser sees the first `at` bytes, then all of them.
outcome Split(std::string_view data, std::size_t at) {
  // One parser serves both calls, so what it remembers from the first is put to the test in the
  // second.
  http::request_parser p;
  std::string_view first = data.substr(0, at);
  http::parse_result r = p.Parse(first);
  // The first piece may already settle the matter: the cut can fall behind the end of the head, or
  // behind the byte that gets it refused. That verdict stands and is compared like the others, and
  // the parser is not called again.
  if (r.state != status::incomplete) return Observe(p, r, first);
  // The second call gets the data from its start, not just the new part. The body reader works the
  // other way and is handed new bytes only.
  return Observe(p, p.Parse(data), data);
}

// The parser sees one more byte each time.
outcome Trickle(std::string_view data) {
  http::request_parser p;
  // The views all start at the same byte and grow at the end. A sample of n bytes takes at most n
  // calls, fewer if the verdict comes early, as with bytes that follow a complete head.
  for (std::size_t k = 1;; ++k) {
    std::string_view seen = data.substr(0, k);
    http::parse_result r = p.Parse(seen);
    // The size test ends the loop for heads that stay incomplete, which would otherwise ask for
    // more for ever. It comes after Parse, so the last byte has been seen before "incomplete" is
    // accepted.
    if (r.state != status::incomplete || k >= data.size()) return Observe(p, r, seen);
  }
}

using splits::Cuts;

struct sample {
  std::string name;
  std::string bytes;
  outcome want;
};

// Runs each sample through the three ways of delivery against one expected outcome. The checks are
// non-fatal, so a single run reports all failing samples, and the name in the message tells which
// entry to look at.
void Check(const std::vector<sample>& table) {
  for (const sample& s : table) {
    outcome want = s.want;
    // Works on a copy, as the table is const. Refused and Pending hold 0, and a sample with bytes
    // behind its head holds its own count, so these stay as they are.
    if (want.consumed == kWhole) want.consumed = s.bytes.size();
    EXPECT_EQ(Whole(s.bytes), want) << s.name << ", whole";
    for (std::size_t at : Cuts(s.bytes.size())) {
      // A new parser for each offset. The comparison is made by hand, not with EXPECT_EQ, so that
      // the loop can stop at the first offset that differs.
      outcome got = Split(s.bytes, at);
      if (got != want) {  // one report per sample is enough
        ADD_FAILURE() << s.name << ", cut at " << at << ": got " << testing::PrintToString(got)
                      << ", want " << testing::PrintToString(want);
        break;
      }
    }
    EXPECT_EQ(Trickle(s.bytes), want) << s.name << ", one byte at a time";
  }
}

// A GET with a Host and the given field lines, each ending in CRLF.
std::string Get(std::string_view fields) {
  // Adds just the blank line at the end, so a field line without its CRLF would run into it and
  // change what is tested. Get("") is the smallest such head, 27 bytes.
  return "GET / HTTP/1.1\r\nHost: a\r\n" + std::string(fields) + "\r\n";
}

// The rest of the request is valid, so the verdict hangs on the target alone. A space inside
// `target` would split it and test the request line instead.
std::string TargetIs(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n";
}

// The value follows "Host: " directly, so HostIs("") is a Host field that is present but empty: a
// bad host, where leaving the field out is a missing one.
std::string HostIs(std::string_view value) {
  return "GET / HTTP/1.1\r\nHost: " + std::string(value) + "\r\n\r\n";
}

// The target that makes "GET <target> HTTP/1.1" exactly `line` bytes long.
std::string TargetFor(std::size_t line) {
  // "GET ", the space after the target and "HTTP/1.1" take 13 bytes, so a line of 100 leaves 87
  // for the target. The CRLF is not counted. `line` must be at least 14, to leave room for the
  // slash written next.
  std::string t(line - "GET  HTTP/1.1"sv.size(), 'a');
  // Without the slash the target would be a run of letters, which is none of the accepted forms,
  // and the sample at the limit would be refused for that instead of being served.
  t[0] = '/';
  return t;
}

// A header section of exactly `size` bytes, final CRLF included, after a request line.
std::string HeadWithSection(std::size_t size) {
  // The Host line, "X: " and the two CRLFs that follow the padding take 16 bytes, so a size of 100
  // leaves 84 of padding. The request line stays out of the count. A size below 16 would wrap
  // around.
  std::string pad(size - "Host: a\r\nX: \r\n\r\n"sv.size(), 'p');
  return "GET / HTTP/1.1\r\nHost: a\r\nX: " + pad + "\r\n\r\n";
}

// The samples pin down which of several refusals is given, not just that there is one. For
// framing, repeated Content-Length lines pass if identical, but a list in one line does not.
// Transfer-Encoding must come down to a single "chunked" with nothing but spaces around it: tabs,
// parameters, empty elements and a second "chunked" are bad requests. A coding listed before
// "chunked" is well formed but not supported, hence 501, while gzip alone gives 400 because the
// body's end could not be found.
std::vector<sample> Table() {
  // Kept by itself because its size is the expected length for the sample with bytes behind the
  // head. That sample has 27 bytes of head and 8 more, written with the s suffix so that the
  // string does not stop at its NUL.
  const std::string first = Get("");
  // Makes the request line exactly as long as allowed. The limit does not count the CRLF, so this
  // line must be served when complete, and still be pending when cut before the CRLF or between
  // its two bytes.
  const std::string fits = TargetFor(kMaxRequestLine);
  // One byte more than allowed. The part that crosses the limit decides the answer: a target that
  // runs over gives 414, a method or version that does gives 400. With kMaxRequestLine - 7 letters
  // of method, " / HTTP/1.1" adds 11 bytes and the line is 4 over, but the one-byte target ends
  // inside the limit, so the answer is 400.
  const std::string over = TargetFor(kMaxRequestLine + 1);
  // Grows past the section limit and has no blank line at its end, so the parser must refuse it by
  // size without waiting for the head to finish. No single line in it is long.
  std::string many = "GET / HTTP/1.1\r\nHost: a\r\n";
  while (many.size() < kMaxFieldSection + 100) many += "X-Pad: 0123456789\r\n";

  // A few expectations are easy to take for mistakes. "a:80" is served, as it reads as an absolute
  // URI with the scheme "a". A 1.0 request may leave out Host, but a malformed one is refused
  // there too. Two Host lines are refused even when identical. An Expect header with nothing but
  // empty elements is ignored, where Transfer-Encoding with the same value is refused. Samples
  // with a NUL carry the s suffix, without which the string would end at that byte and test
  // something else.
  return {
      // Heads the server serves.
      {"simple get", "GET /index.html?q=1 HTTP/1.1\r\nHost: example.com\r\n\r\n",
       Done({.target = "/index.html?q=1"})},
      {"1.0 without host", "GET / HTTP/1.0\r\n\r\n", Done({.minor = 0, .keep_alive = false})},
      {"1.0 asking for keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n",
       Done({.minor = 0, .keep_alive = true, .echo = true})},
      {"1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       Done({.minor = 0, .keep_alive = false})},
      {"1.1 keep-alive is not echoed", Get("Connection: keep-alive\r\n"), Done({})},
      {"1.1 close", Get("Connection: close\r\n"), Done({.keep_alive = false})},
      {"close in a list", Get("Connection: foo,\t CLOSE\r\n"), Done({.keep_alive = false})},
      {"close only as a whole option", Get("Connection: closed, x-close\r\n"), Done({})},
      {"1.2 served as 1.1", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", Done({})},
      {"head", "HEAD /p HTTP/1.1\r\nHost: a\r\n\r\n",
       Done({.method = "HEAD", .target = "/p", .headers_only = true})},
      {"options star", "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
       Done({.method = "OPTIONS", .target = "*", .star = true})},
      {"options on a path", "OPTIONS /p HTTP/1.1\r\nHost: a\r\n\r\n",
       Done({.method = "OPTIONS", .target = "/p"})},
      {"absolute form",
       "GET http://example.com:8080/p?q HTTP/1.1\r\nHost: example.com:8080\r\n\r\n",
       Done({.target = "http://example.com:8080/p?q"})},
      {"empty lines before the request line",
       "\r\n\r\nPOST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n",
       Done({.method = "POST", .target = "/a", .body = framing::length, .length = 3})},
      {"content-length with ows", Get("Content-Length: \t 42\t \r\n"),
       Done({.body = framing::length, .length = 42})},
      {"identical content-lengths", Get("Content-Length: 7\r\nContent-Length: 7\r\n"),
       Done({.body = framing::length, .length = 7})},
      {"zero content-length", Get("Content-Length: 0\r\n"), Done({})},
      {"largest content-length", Get("Content-Length: 18446744073709551615\r\n"),
       Done({.body = framing::length, .length = 18446744073709551615u})},
      {"chunked in any case", Get("Transfer-Encoding: ChUnKeD\r\n"),
       Done({.body = framing::chunked})},
      {"chunked between spaces", Get("Transfer-Encoding:   chunked  \r\n"),
       Done({.body = framing::chunked})},
      {"100-continue with a length", Get("Expect: 100-Continue\r\nContent-Length: 5\r\n"),
       Done({.expect = true, .body = framing::length, .length = 5})},
      {"100-continue with chunks", Get("Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n"),
       Done({.expect = true, .body = framing::chunked})},
      {"100-continue without a body", Get("Expect: 100-continue\r\n"), Done({})},
      {"empty expect", Get("Expect:\r\n"), Done({})},
      {"expect of empty elements", Get("Expect: , ,\r\n"), Done({})},
      {"100-continue among empty elements", Get("Expect: ,100-continue,\r\nContent-Length: 1\r\n"),
       Done({.expect = true, .body = framing::length, .length = 1})},
      // Targets in each form, with bytes real clients send unencoded and escapes of any byte:
      // the server never decodes the target.
      {"pct-encodings of any byte", TargetIs("/a%00b%0D%0a%7E?q=%ff"),
       Done({.target = "/a%00b%0D%0a%7E?q=%ff"})},
      {"raw bytes outside rfc 3986 in the query", TargetIs("/s?q={a|b}^\"c\"<>`"),
       Done({.target = "/s?q={a|b}^\"c\"<>`"})},
      {"empty first segment", TargetIs("//a/../b"), Done({.target = "//a/../b"})},
      {"absolute form, https, no path", TargetIs("https://a:443"),
       Done({.target = "https://a:443"})},
      {"absolute form with an escape and an at-sign in the path", TargetIs("http://a/%41@b?c@d"),
       Done({.target = "http://a/%41@b?c@d"})},
      {"absolute form of another scheme", TargetIs("urn:isbn:0451450523"),
       Done({.target = "urn:isbn:0451450523"})},
      {"100-continue on 1.0",
       "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n",
       Done({.method = "POST",
             .minor = 0,
             .keep_alive = false,
             .body = framing::length,
             .length = 5})},
      {"host name", HostIs("example.com"), Done({})},
      {"host name and port", HostIs("example.com:8080"), Done({})},
      {"ipv4 and port", HostIs("192.0.2.1:80"), Done({})},
      {"ipv6 and port", HostIs("[::1]:8080"), Done({})},
      {"empty port", HostIs("a:"), Done({})},
      {"highest port", HostIs("a:65535"), Done({})},
      {"htab and obs-text in a value", Get("X-Note: caf\xE9\t\x80\xFF\r\n"), Done({})},
      // Bytes after the head are the body or the next request; were the parser to read them,
      // it would refuse the bare LF.
      {"bytes after the head", first + "\n\0GET /b"s, Done({}, first.size())},
      {"head not ended", "GET / HTTP/1.1\r\nHost: a\r\n", Pending()},
      {"head ends with a lone cr so far", "GET / HTTP/1.1\r\nHost: a\r\n\r", Pending()},
      // Request lines off the grammar, and versions and methods this server does not serve.
      {"double space", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", Refused(parse_error::bad_target, 400)},
      {"space after the version", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n",
       Refused(parse_error::bad_version, 400)},
      {"no version", "GET /\r\nHost: a\r\n\r\n", Refused(parse_error::bad_request_line, 400)},
      {"method alone", "GET\r\n\r\n", Refused(parse_error::bad_request_line, 400)},
      {"space before the method", " GET / HTTP/1.1\r\nHost: a\r\n\r\n",
       Refused(parse_error::bad_request_line, 400)},
      {"lower-case protocol", "GET / http/1.1\r\nHost: a\r\n\r\n",
       Refused(parse_error::bad_version, 400)},
      {"two-digit minor", "GET / HTTP/1.10\r\nHost: a\r\n\r\n",
       Refused(parse_error::bad_version, 400)},
      {"no minor", "GET / HTTP/1\r\nHost: a\r\n\r\n", Refused(parse_error::bad_version, 400)},
      {"method not a token", "G(T / HTTP/1.1\r\nHost: a\r\n\r\n",
       Refused(parse_error::bad_method, 400)},
      {"control byte in the target", "GET /a\x01z HTTP/1.1\r\nHost: a\r\n\r\n",
       Refused(parse_error::bad_target, 400)},
      {"del in the target", "GET /a\x7fz HTTP/1.1\r\nHost: a\r\n\r\n",
       Refused(parse_error::bad_target, 400)},
      {"non-ascii in the target", "GET /caf\xC3\xA9 HTTP/1.1\r\nHost: a\r\n\r\n",
       Refused(parse_error::bad_target, 400)},
      {"asterisk with get", "GET * HTTP/1.1\r\nHost: a\r\n\r\n",
       Refused(parse_error::bad_target, 400)},
      {"none of the forms", TargetIs("a/b"), Refused(parse_error::bad_target, 400)},
      {"host and port without connect: an absolute URI of scheme \"a\"", TargetIs("a:80"),
       Done({.target = "a:80"})},
      {"scheme not starting with a letter", TargetIs("1http://a/"),
       Refused(parse_error::bad_target, 400)},
      {"userinfo", TargetIs("http://u:p@a/"), Refused(parse_error::bad_target, 400)},
      {"userinfo without a path", TargetIs("http://u@a"), Refused(parse_error::bad_target, 400)},
      {"fragment", TargetIs("/a#f"), Refused(parse_error::bad_target, 400)},
      {"fragment in the absolute form", TargetIs("http://a/#f"),
       Refused(parse_error::bad_target, 400)},
      {"backslash in the path", TargetIs("/a\\b"), Refused(parse_error::bad_target, 400)},
      {"backslash in the query", TargetIs("/a?b\\c"), Refused(parse_error::bad_target, 400)},
      {"percent without hex digits", TargetIs("/%zz"), Refused(parse_error::bad_target, 400)},
      {"percent at the end", TargetIs("/%"), Refused(parse_error::bad_target, 400)},
      {"percent with one digit", TargetIs("/%4"), Refused(parse_error::bad_target, 400)},
      {"percent with one digit in the query", TargetIs("/?a=%4g"),
       Refused(parse_error::bad_target, 400)},
      {"bad escape in the absolute form", TargetIs("http://a/%g0"),
       Refused(parse_error::bad_target, 400)},
      {"connect to a path", "CONNECT / HTTP/1.1\r\nHost: a\r\n\r\n",
       Refused(parse_error::bad_target, 400)},
      {"connect without a port", "CONNECT a HTTP/1.1\r\nHost: a\r\n\r\n",
       Refused(parse_error::bad_target, 400)},
      {"http/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
       Refused(parse_error::version_not_supported, 505)},
      {"http/0.9", "GET / HTTP/0.9\r\nHost: a\r\n\r\n",
       Refused(parse_error::version_not_supported, 505)},
      {"connect", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       Refused(parse_error::connect_not_supported, 501)},
      {"bare cr in the request line", "GET /\r HTTP/1.1\r\nHost: a\r\n\r\n",
       Refused(parse_error::bare_cr, 400)},
      {"bare lf ends the request line", "GET / HTTP/1.1\nHost: a\r\n\r\n",
       Refused(parse_error::bare_lf, 400)},
      // Field lines off the grammar, and line ends that are not CRLF.
      {"bare cr in a field line", Get("X: 1\r2\r\n"), Refused(parse_error::bare_cr, 400)},
      {"bare lf ends a field line", "GET / HTTP/1.1\r\nHost: a\nX: 1\r\n\r\n",
       Refused(parse_error::bare_lf, 400)},
      {"bare lf ends the head", "GET / HTTP/1.1\r\nHost: a\r\n\n",
       Refused(parse_error::bare_lf, 400)},
      {"bare cr ends the head", "GET / HTTP/1.1\r\nHost: a\r\n\r\r\n",
       Refused(parse_error::bare_cr, 400)},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n",
       Refused(parse_error::space_before_colon, 400)},
      {"tab before the colon", Get("X\t: 1\r\n"), Refused(parse_error::space_before_colon, 400)},
      {"obs-fold", Get("X: 1\r\n 2\r\n"), Refused(parse_error::obs_fold, 400)},
      {"obs-fold with a tab", Get("X: 1\r\n\t2\r\n"), Refused(parse_error::obs_fold, 400)},
      {"field name not a token", Get("X(1): 2\r\n"), Refused(parse_error::bad_field_name, 400)},
      {"no colon", Get("NoColon\r\n"), Refused(parse_error::bad_field_name, 400)},
      {"empty field name", Get(": 1\r\n"), Refused(parse_error::bad_field_name, 400)},
      {"nul in a value", Get("X: a\0b\r\n"s), Refused(parse_error::bad_field_value, 400)},
      {"control byte in a value", Get("X: a\x1fz\r\n"), Refused(parse_error::bad_field_value, 400)},
      {"del in a value", Get("X: a\x7f\r\n"), Refused(parse_error::bad_field_value, 400)},
      // Host is required once, and must name a host.
      {"1.1 without host", "GET / HTTP/1.1\r\n\r\n", Refused(parse_error::missing_host, 400)},
      {"two identical hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n",
       Refused(parse_error::duplicate_host, 400)},
      {"empty host", HostIs(""), Refused(parse_error::bad_host, 400)},
      {"user info", HostIs("user@host"), Refused(parse_error::bad_host, 400)},
      {"path", HostIs("host/path"), Refused(parse_error::bad_host, 400)},
      {"list of hosts", HostIs("a,b"), Refused(parse_error::bad_host, 400)},
      {"port not digits", HostIs("host:abc"), Refused(parse_error::bad_host, 400)},
      {"port too large", HostIs("host:99999"), Refused(parse_error::bad_host, 400)},
      {"port just too large", HostIs("host:65536"), Refused(parse_error::bad_host, 400)},
      {"port without a name", HostIs(":80"), Refused(parse_error::bad_host, 400)},
      {"unclosed ipv6", HostIs("[::1:80"), Refused(parse_error::bad_host, 400)},
      {"bad host on 1.0 too", "GET / HTTP/1.0\r\nHost: a b\r\n\r\n",
       Refused(parse_error::bad_host, 400)},
      // Framing the server cannot be sure of, or cannot decode.
      {"content-length not digits", Get("Content-Length: 1a\r\n"),
       Refused(parse_error::bad_content_length, 400)},
      {"negative content-length", Get("Content-Length: -1\r\n"),
       Refused(parse_error::bad_content_length, 400)},
      {"signed content-length", Get("Content-Length: +1\r\n"),
       Refused(parse_error::bad_content_length, 400)},
      {"content-length with inner space", Get("Content-Length: 1 2\r\n"),
       Refused(parse_error::bad_content_length, 400)},
      {"content-length as a list", Get("Content-Length: 1,1\r\n"),
       Refused(parse_error::bad_content_length, 400)},
      {"empty content-length", Get("Content-Length:\r\n"),
       Refused(parse_error::bad_content_length, 400)},
      {"content-length past 64 bits", Get("Content-Length: 18446744073709551616\r\n"),
       Refused(parse_error::bad_content_length, 400)},
      {"differing content-lengths", Get("Content-Length: 5\r\nContent-Length: 6\r\n"),
       Refused(parse_error::bad_content_length, 400)},
      {"chunked and a length", Get("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"),
       Refused(parse_error::te_with_content_length, 400)},
      {"chunked not last", Get("Transfer-Encoding: chunked, gzip\r\n"),
       Refused(parse_error::bad_transfer_encoding, 400)},
      {"unknown coding alone", Get("Transfer-Encoding: gzip\r\n"),
       Refused(parse_error::bad_transfer_encoding, 400)},
      {"chunked twice", Get("Transfer-Encoding: chunked, chunked\r\n"),
       Refused(parse_error::bad_transfer_encoding, 400)},
      {"chunked on two lines", Get("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
       Refused(parse_error::bad_transfer_encoding, 400)},
      {"chunked with a parameter", Get("Transfer-Encoding: chunked;q=1\r\n"),
       Refused(parse_error::bad_transfer_encoding, 400)},
      {"empty transfer-encoding", Get("Transfer-Encoding: \r\n"),
       Refused(parse_error::bad_transfer_encoding, 400)},
      {"only empty elements", Get("Transfer-Encoding: , ,\r\n"),
       Refused(parse_error::bad_transfer_encoding, 400)},
      {"empty element after chunked", Get("Transfer-Encoding: chunked,\r\n"),
       Refused(parse_error::bad_transfer_encoding, 400)},
      {"empty element before chunked", Get("Transfer-Encoding: ,chunked\r\n"),
       Refused(parse_error::bad_transfer_encoding, 400)},
      {"empty element between codings", Get("Transfer-Encoding: gzip, ,chunked\r\n"),
       Refused(parse_error::bad_transfer_encoding, 400)},
      {"empty line, then chunked", Get("Transfer-Encoding: ,\r\nTransfer-Encoding: chunked\r\n"),
       Refused(parse_error::bad_transfer_encoding, 400)},
      {"tab before chunked", Get("Transfer-Encoding:\tchunked\r\n"),
       Refused(parse_error::bad_transfer_encoding, 400)},
      {"tab after chunked", Get("Transfer-Encoding: chunked\t\r\n"),
       Refused(parse_error::bad_transfer_encoding, 400)},
      {"tab in a list", Get("Transfer-Encoding: gzip,\tchunked\r\n"),
       Refused(parse_error::bad_transfer_encoding, 400)},
      {"transfer-encoding on 1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
       Refused(parse_error::bad_transfer_encoding, 400)},
      {"coding before chunked", Get("Transfer-Encoding: gzip, chunked\r\n"),
       Refused(parse_error::unsupported_coding, 501)},
      {"coding before chunked on its own line",
       Get("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
       Refused(parse_error::unsupported_coding, 501)},
      {"other expectation", Get("Expect: 200-ok\r\n"),
       Refused(parse_error::unsupported_expectation, 417)},
      // Limits: a head just inside one is served, just outside refused.
      {"request line at the limit", "GET " + fits + " HTTP/1.1\r\nHost: a\r\n\r\n",
       Done({.target = fits})},
      {"request line at the limit, not ended", "GET " + fits + " HTTP/1.1", Pending()},
      {"request line at the limit, cr so far", "GET " + fits + " HTTP/1.1\r", Pending()},
      {"target one byte too long", "GET " + over + " HTTP/1.1\r\nHost: a\r\n\r\n",
       Refused(parse_error::uri_too_long, 414)},
      {"target too long, not ended", "GET /"s + std::string(kMaxRequestLine, 'a'),
       Refused(parse_error::uri_too_long, 414)},
      {"method too long", std::string(kMaxRequestLine, 'M') + " / HTTP/1.1\r\nHost: a\r\n\r\n",
       Refused(parse_error::request_line_too_long, 400)},
      {"method too long with a short target",
       std::string(kMaxRequestLine - 7, 'M') + " / HTTP/1.1\r\nHost: a\r\n\r\n",
       Refused(parse_error::request_line_too_long, 400)},
      {"version too long", "GET / HTTP/1.1"s + std::string(kMaxRequestLine, '1') + "\r\n",
       Refused(parse_error::request_line_too_long, 400)},
      {"header section at the limit", HeadWithSection(kMaxFieldSection), Done({})},
      {"header section one byte over", HeadWithSection(kMaxFieldSection + 1),
       Refused(parse_error::header_too_large, 431)},
      {"many short lines, not ended", many, Refused(parse_error::header_too_large, 431)},
  };
}

// The whole table runs as one test. A new sample needs no more than an entry in Table: Check works
// out the cuts and, unless the entry gives a length, the bytes consumed.
TEST(RequestParser, SameVerdictHoweverTheHeadArrives) { Check(Table()); }

}  // namespace
