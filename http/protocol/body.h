// Request-body framing: counts down a Content-Length or decodes chunked framing (extensions and
// trailers included), discarding the body as it streams past. It never buffers: every byte
// given is either consumed or left for the next request, so a body of any size costs nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/protocol/errors.h"

namespace http {

class body_reader {
 public:
  struct result {
    std::size_t consumed = 0;  // bytes that belonged to the body
    bool done = false;         // the body has ended; later bytes are the next request
    bool failed = false;
    parse_error error{};  // when failed
  };

  void StartLength(std::uint64_t n) noexcept;
  void StartChunked() noexcept;
  result Consume(std::string_view data) noexcept;

 private:
  enum class state : std::uint8_t {
    length,           // Content-Length bytes left in remaining_
    size_first,       // first hex digit of a chunk size
    size,             // further hex digits
    size_ws,          // BWS after the size, before ";"
    ext_name_start,   // after ";", BWS then a token
    ext_name,         //
    ext_name_end,     // BWS after a name: "=", ";" or CR
    ext_value_start,  // after "=", BWS then a token or a quoted string
    ext_value,        // token value
    ext_quoted,       // inside a quoted string
    ext_quoted_pair,  // after a backslash inside one
    ext_value_end,    // BWS after a value: ";" or CR
    size_lf,          // the LF of the chunk line
    data,             // chunk data: remaining_ bytes left
    data_cr,          // the CRLF after chunk data
    data_lf,
    trailer_start,  // start of a trailer field line, or the final CRLF
    trailer_name,
    trailer_value,
    trailer_lf,  // the LF ending a trailer field line
    final_lf,    // the LF of the final CRLF
    done,
  };

  // One byte of the chunked framing, in any state but the counted ones (length, data) and done;
  // false with `e` set when it is refused.
  bool Framing(char c, parse_error& e) noexcept;
  result Fail(std::size_t at, parse_error e) noexcept { return {at, false, true, e}; }
  static bool Refuse(parse_error why, parse_error& e) noexcept {
    e = why;
    return false;
  }

  std::uint64_t remaining_ = 0;
  std::uint32_t count_ = 0;  // extension bytes of this chunk, or trailer bytes so far
  std::uint8_t digits_ = 0;  // hex digits of this chunk size
  state state_ = state::done;
};

}  // namespace http
