// The request-head parser. Lines are validated as soon as they are complete; a line that can no
// longer fit its limit is refused without waiting for its end.
#include "http/protocol/parser.h"

#include <cstring>

#include "http/protocol/chars.h"

namespace http {
namespace {

using chars::EqualsLower;

std::string_view TrimOws(std::string_view v) {
  while (!v.empty() && chars::Ows(v.front())) v.remove_prefix(1);
  while (!v.empty() && chars::Ows(v.back())) v.remove_suffix(1);
  return v;
}

// uri-host [ ":" port ]                                             (RFC 9110 §7.2, RFC 3986)
// Inlined into both callers: the Host check runs on every request, and the call would cost more.
[[gnu::always_inline]] inline bool ValidHost(std::string_view v) {
  if (v.empty()) return false;
  std::size_t i = 0;
  if (v[0] == '[') {
    // IP-literal: IPv6address or IPvFuture, checked for its alphabet, not its full shape.
    std::size_t close = v.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    std::string_view lit = v.substr(1, close - 1);
    if (lit[0] == 'v' || lit[0] == 'V') {
      for (char c : lit.substr(1))
        if (!chars::HostByte(c) && c != ':') return false;
    } else {
      for (char c : lit)
        if (!chars::Hex(c) && c != ':' && c != '.') return false;
    }
    i = close + 1;
  } else {
    while (i < v.size() && v[i] != ':') {
      if (v[i] == '%') {  // pct-encoded
        if (i + 2 >= v.size() || !chars::Hex(v[i + 1]) || !chars::Hex(v[i + 2])) return false;
        i += 3;
        continue;
      }
      if (!chars::HostByte(v[i])) return false;
      ++i;
    }
    if (i == 0) return false;
  }
  if (i == v.size()) return true;
  if (v[i] != ':') return false;
  std::string_view port = v.substr(i + 1);  // may be empty (RFC 3986: port = *DIGIT)
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// Content-Length = 1*DIGIT                                                (RFC 9110 §8.6)
bool ParseLength(std::string_view v, std::uint64_t& out) {
  if (v.empty()) return false;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  out = n;
  return true;
}

// Calls `each` with every element of a comma-separated list, OWS trimmed, empty ones included,
// until a call returns false; returns whether every call returned true.     (RFC 9110 §5.6.1)
template <class F>
bool EachElement(std::string_view v, F each) {
  for (;;) {
    std::size_t comma = v.find(',');
    if (!each(TrimOws(v.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    v.remove_prefix(comma + 1);
  }
}

// request-target = origin-form / absolute-form / authority-form / asterisk-form  (RFC 9112 §3.2)
// `target` is already known to hold only target bytes and well-formed pct-encodings.
bool ValidForm(std::string_view method, std::string_view target) {
  // authority-form = uri-host ":" port, for CONNECT only, and CONNECT takes nothing else
  if (method == "CONNECT") {
    std::size_t colon = target.rfind(':');
    return colon != std::string_view::npos && target.find(']', colon) == std::string_view::npos &&
           ValidHost(target);
  }
  if (target[0] == '/') return true;              // origin-form = absolute-path [ "?" query ]
  if (target == "*") return method == "OPTIONS";  // asterisk-form          (RFC 9112 §3.2.4)
  // absolute-form = absolute-URI = scheme ":" hier-part [ "?" query ]   (RFC 3986 §4.3)
  std::size_t i = 0;
  while (i < target.size() && chars::SchemeByte(target[i])) ++i;
  bool alpha = (target[0] | 0x20) >= 'a' && (target[0] | 0x20) <= 'z';
  if (!alpha || i == target.size() || target[i] != ':') return false;
  // Userinfo in an http(s) authority is to be treated as an error (RFC 9110 §4.2.4); no other
  // scheme is served differently, so it is refused in every authority.
  std::string_view rest = target.substr(i + 1);
  if (rest.substr(0, 2) != "//") return true;
  std::string_view authority = rest.substr(2, rest.find_first_of("/?", 2) - 2);
  return authority.find('@') == std::string_view::npos;
}

}  // namespace

parse_result request_parser::Parse(std::string_view data) noexcept {
  const char* base = data.data();
  for (;;) {
    // Each line may reach only so far: the request line its own limit, field lines the end of
    // the header section. Bytes beyond the window are never looked at, so the answer does not
    // depend on how the input was split.
    std::size_t window =
        stage_ == stage::request_line ? kMaxRequestLine + 2 : fields_start_ + kMaxFieldSection;
    std::size_t avail = data.size() < window ? data.size() : window;
    std::size_t from = scan_;
    if (from >= avail) {
      if (avail == window) return Fail(TooLong(data, window));
      return {};
    }
    const char* cr = static_cast<const char*>(std::memchr(base + from, '\r', avail - from));
    std::size_t stop = cr ? static_cast<std::size_t>(cr - base) : avail;
    if (std::memchr(base + from, '\n', stop - from)) return Fail(parse_error::bare_lf);
    if (!cr || stop + 1 == avail) {
      scan_ = static_cast<std::uint32_t>(stop);  // look at a trailing CR again when more arrives
      if (avail == window) return Fail(TooLong(data, window));
      return {};
    }
    if (base[stop + 1] != '\n') return Fail(parse_error::bare_cr);

    std::size_t next = stop + 2;
    parse_error e{};
    if (stage_ == stage::request_line) {
      // Empty lines before the request line are ignored (RFC 9112 §2.2).
      if (stop != line_ && !RequestLine(data, stop, e)) return Fail(e);
      if (stop != line_) {
        stage_ = stage::fields;
        fields_start_ = static_cast<std::uint32_t>(next);
      }
    } else if (stop == line_) {
      if (!Finish(data, e)) return Fail(e);
      return {parse_result::status::done, {}, next};
    } else if (!FieldLine(data.substr(line_, stop - line_), e)) {
      return Fail(e);
    }
    line_ = scan_ = static_cast<std::uint32_t>(next);
  }
}

parse_error request_parser::TooLong(std::string_view data, std::size_t window) const noexcept {
  if (stage_ == stage::fields) return parse_error::header_too_large;
  // The request line ran past its limit. Blame the target unless the method alone would not
  // have left room for a one-byte target and a version, or the target ended early enough that
  // only an overlong version can explain the missing CRLF.
  constexpr std::size_t kVersionEnd = sizeof(" HTTP/1.1\r\n") - 1;
  std::string_view line = data.substr(line_, window - line_);
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp + 2 + kVersionEnd > line.size())
    return parse_error::request_line_too_long;
  std::size_t end = line.find(' ', sp + 1);
  if (end == std::string_view::npos || end + kVersionEnd > line.size())
    return parse_error::uri_too_long;
  return parse_error::request_line_too_long;
}

// request-line = method SP request-target SP HTTP-version                  (RFC 9112 §3)
bool request_parser::RequestLine(std::string_view data, std::size_t end, parse_error& e) noexcept {
  std::string_view line = data.substr(line_, end - line_);
  std::size_t i = 0;
  while (i < line.size() && chars::Tchar(line[i])) ++i;
  if (i == 0 || i == line.size() || line[i] != ' ') {
    e = i == line.size() || line[0] == ' ' ? parse_error::bad_request_line
                                           : parse_error::bad_method;
    return false;
  }
  std::string_view method = line.substr(0, i);
  std::size_t t = i + 1;
  std::size_t j = t;
  for (;;) {
    while (j < line.size() && chars::TargetByte(line[j])) ++j;
    // pct-encoded = "%" HEXDIG HEXDIG                                       (RFC 3986 §2.1)
    if (j + 2 < line.size() && line[j] == '%' && chars::Hex(line[j + 1]) && chars::Hex(line[j + 2]))
      j += 3;
    else
      break;
  }
  if (j == t || j == line.size() || line[j] != ' ') {
    e = j == line.size() && j > t ? parse_error::bad_request_line : parse_error::bad_target;
    return false;
  }
  std::string_view target = line.substr(t, j - t);
  // HTTP-version = "HTTP/" DIGIT "." DIGIT                                   (RFC 9112 §2.3)
  std::string_view version = line.substr(j + 1);
  // memcmp of a constant length compiles to a compare in place, whatever the inliner decides.
  if (version.size() != 8 || std::memcmp(version.data(), "HTTP/", 5) != 0 || version[5] < '0' ||
      version[5] > '9' || version[6] != '.' || version[7] < '0' || version[7] > '9') {
    e = parse_error::bad_version;
    return false;
  }
  if (version[5] != '1') {
    e = parse_error::version_not_supported;
    return false;
  }
  if (!ValidForm(method, target)) {
    e = parse_error::bad_target;
    return false;
  }
  head_.method_len = static_cast<std::uint32_t>(method.size());
  head_.target_off = static_cast<std::uint32_t>(line_ + t);
  head_.target_len = static_cast<std::uint32_t>(target.size());
  head_.minor = version[7] == '0' ? 0 : 1;
  head_.headers_only = method == "HEAD";
  head_.is_options_star = target.size() == 1 && target[0] == '*';
  method_off_ = line_;  // after any empty lines that preceded the request line
  return true;
}

// field-line = field-name ":" OWS field-value OWS                          (RFC 9112 §5)
bool request_parser::FieldLine(std::string_view line, parse_error& e) noexcept {
  if (chars::Ows(line[0])) {  // obs-fold is refused                          (RFC 9112 §5.2)
    e = parse_error::obs_fold;
    return false;
  }
  std::size_t i = 0;
  while (i < line.size() && chars::Tchar(line[i])) ++i;
  if (i == line.size() || line[i] != ':' || i == 0) {
    // No whitespace is allowed between the name and the colon            (RFC 9112 §5.1)
    e = i < line.size() && chars::Ows(line[i]) ? parse_error::space_before_colon
                                               : parse_error::bad_field_name;
    return false;
  }
  std::string_view name = line.substr(0, i);
  std::string_view raw = line.substr(i + 1);
  std::string_view value = TrimOws(raw);
  for (char c : value) {
    if (!chars::FieldByte(c)) {
      e = parse_error::bad_field_value;
      return false;
    }
  }

  // The fields the server acts on; any other is checked above and passed to the handler as is.
  switch (name.size()) {
    case 4:
      return !EqualsLower(name, "host") || Host(value, e);
    case 6:
      if (EqualsLower(name, "expect")) Expect(value);
      return true;
    case 10:
      if (EqualsLower(name, "connection")) Connection(value);
      return true;
    case 14:
      return !EqualsLower(name, "content-length") || ContentLength(value, e);
    case 17:
      return !EqualsLower(name, "transfer-encoding") || TransferEncoding(raw, value, e);
    default:
      return true;
  }
}

bool request_parser::Host(std::string_view value, parse_error& e) noexcept {
  if (++hosts_ > 1) {
    e = parse_error::duplicate_host;
    return false;
  }
  if (!ValidHost(value)) {
    e = parse_error::bad_host;
    return false;
  }
  return true;
}

// Expect = #expectation; an empty list holds none                          (RFC 9110 §10.1.1)
void request_parser::Expect(std::string_view value) noexcept {
  EachElement(value, [&](std::string_view x) {
    if (EqualsLower(x, "100-continue"))
      head_.expect_continue = true;
    else if (!x.empty())
      expect_other_ = true;
    return true;
  });
}

// Connection = #connection-option                                          (RFC 9110 §7.6.1)
void request_parser::Connection(std::string_view value) noexcept {
  EachElement(value, [&](std::string_view option) {
    if (EqualsLower(option, "close")) close_ = true;
    if (EqualsLower(option, "keep-alive")) keep_alive_token_ = true;
    return true;
  });
}

bool request_parser::ContentLength(std::string_view value, parse_error& e) noexcept {
  std::uint64_t n = 0;
  if (!ParseLength(value, n) || (has_length_ && n != head_.content_length)) {
    e = parse_error::bad_content_length;
    return false;
  }
  has_length_ = true;
  head_.content_length = n;
  return true;
}

// Transfer-Encoding = #transfer-coding; chunked once, and last                (RFC 9112 §6.1)
// Only a clean list is read: codings separated by commas and spaces, with no empty element and no
// tab. The list rule lets a recipient skip empty elements (RFC 9110 §5.6.1), but intermediaries
// disagree on such values, and one that reads the framing differently sees a different request
// boundary. `raw` is the value before its surrounding whitespace was trimmed.
bool request_parser::TransferEncoding(std::string_view raw, std::string_view value,
                                      parse_error& e) noexcept {
  has_te_ = true;
  bool clean =
      raw.find('\t') == std::string_view::npos && EachElement(value, [&](std::string_view coding) {
        std::size_t semi = coding.find(';');
        std::string_view token = TrimOws(coding.substr(0, semi));
        if (token.empty() || chunked_) return false;  // nothing may follow chunked
        for (char c : token)
          if (!chars::Tchar(c)) return false;
        if (!EqualsLower(token, "chunked"))
          other_coding_ = true;
        else if (semi == std::string_view::npos)  // chunked takes no parameters
          chunked_ = true;
        else
          return false;
        return true;
      });
  if (!clean) e = parse_error::bad_transfer_encoding;
  return clean;
}

bool request_parser::Finish(std::string_view data, parse_error& e) noexcept {
  bool http11 = head_.minor >= 1;
  if (http11 && hosts_ == 0) {  // a server MUST reject HTTP/1.1 without Host (RFC 9112 §3.2)
    e = parse_error::missing_host;
    return false;
  }
  if (has_te_) {
    // Both framings at once is how requests get smuggled; refuse it        (RFC 9112 §6.3)
    if (has_length_) {
      e = parse_error::te_with_content_length;
      return false;
    }
    // HTTP/1.0 has no transfer codings; chunked must be the final coding   (RFC 9112 §6.1)
    if (!http11 || !chunked_) {
      e = parse_error::bad_transfer_encoding;
      return false;
    }
    if (other_coding_) {
      e = parse_error::unsupported_coding;
      return false;
    }
    head_.body = framing::chunked;
  } else if (has_length_ && head_.content_length > 0) {
    head_.body = framing::length;
  }
  if (expect_other_) {
    e = parse_error::unsupported_expectation;
    return false;
  }
  if (data.substr(method_off_, head_.method_len) == "CONNECT") {
    e = parse_error::connect_not_supported;
    return false;
  }
  // A 100-continue in an HTTP/1.0 request is ignored (RFC 9110 §10.1.1); without a body
  // there is nothing to wait for.
  head_.expect_continue = head_.expect_continue && http11 && head_.body != framing::none;
  head_.keep_alive = http11 ? !close_ : keep_alive_token_ && !close_;
  head_.keep_alive_echo = !http11 && head_.keep_alive;
  return true;
}

request request_parser::Request(std::string_view data) const noexcept {
  request r;
  r.method = data.substr(method_off_, head_.method_len);
  r.target = data.substr(head_.target_off, head_.target_len);
  r.major = 1;
  r.minor = head_.minor;
  return r;
}

}  // namespace http
