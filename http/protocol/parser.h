// The request-head parser: a resumable function over the bytes of one request head. It does no
// I/O and never allocates. The caller passes the bytes from the start of the request each time
// (the same bytes as before plus whatever arrived since); the parser remembers how far it has
// looked, so feeding a head one byte at a time costs about as much as feeding it whole and gives
// the same answer.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/protocol/errors.h"
#include "http/protocol/handler.h"

namespace http {

enum class framing : std::uint8_t { none, length, chunked };

// What the server needs to know about a complete head. Offsets are from the request's start.
struct request_head {
  std::uint32_t method_len = 0;
  std::uint32_t target_off = 0;
  std::uint32_t target_len = 0;
  std::uint8_t minor = 1;        // 0 or 1
  bool keep_alive = true;        // persistence after this exchange (RFC 9112 §9.3)
  bool keep_alive_echo = false;  // HTTP/1.0 asked for keep-alive: the answer says so too
  bool expect_continue = false;  // send "100 Continue" before reading the body
  bool headers_only = false;     // HEAD: headers only in the answer
  bool is_options_star = false;  // "OPTIONS *": answered by the server itself
  framing body = framing::none;
  std::uint64_t content_length = 0;
};

struct parse_result {
  enum class status : std::uint8_t { incomplete, done, error };
  status state = status::incomplete;
  parse_error error{};       // when state == error
  std::size_t consumed = 0;  // when state == done: length of the head, final CRLF included
};

class request_parser {
 public:
  // Parses `data`, which starts at the request's first byte and extends what an earlier call
  // saw. After `done`, head() describes the request; call Reset() before the next one.
  parse_result Parse(std::string_view data) noexcept;
  void Reset() noexcept { *this = request_parser(); }

  const http::request_head& head() const noexcept { return head_; }
  // The request as the handler sees it, with views into `data` (the bytes given to Parse).
  request Request(std::string_view data) const noexcept;

 private:
  enum class stage : std::uint8_t { request_line, fields };

  parse_result Fail(parse_error e) noexcept { return {parse_result::status::error, e, 0}; }
  bool RequestLine(std::string_view data, std::size_t end, parse_error& e) noexcept;
  bool FieldLine(std::string_view line, parse_error& e) noexcept;
  // The fields the server acts on, each from its value with surrounding whitespace trimmed.
  bool Host(std::string_view value, parse_error& e) noexcept;
  void Expect(std::string_view value) noexcept;
  void Connection(std::string_view value) noexcept;
  bool ContentLength(std::string_view value, parse_error& e) noexcept;
  bool TransferEncoding(std::string_view raw, std::string_view value, parse_error& e) noexcept;
  bool Finish(std::string_view data, parse_error& e) noexcept;
  parse_error TooLong(std::string_view data, std::size_t window) const noexcept;

  http::request_head head_;
  std::uint32_t scan_ = 0;          // bytes examined so far
  std::uint32_t line_ = 0;          // start of the current line
  std::uint32_t fields_start_ = 0;  // first byte after the request line
  std::uint32_t method_off_ = 0;    // where the request line starts
  stage stage_ = stage::request_line;
  std::uint8_t hosts_ = 0;
  bool has_length_ = false;
  bool has_te_ = false;
  bool chunked_ = false;       // chunked seen, and so far the final coding
  bool other_coding_ = false;  // a coding other than chunked seen before it
  bool close_ = false;         // "Connection: close"
  bool keep_alive_token_ = false;
  bool expect_other_ = false;
};

}  // namespace http
