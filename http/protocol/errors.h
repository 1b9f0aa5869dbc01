// Why a request was refused. Incomplete input is never an error: the parsers say "need more"
// separately. Every error is answered with its status and the connection is then closed.
#pragma once

#include <cstdint>
#include <string_view>

namespace http {

enum class parse_error : std::uint8_t {
  bad_request_line,        // 400: not "method SP target SP version CRLF"
  bad_method,              // 400: method is not a token
  bad_target,              // 400: empty, a byte outside visible ASCII, "#" or a backslash, a
                           //      "%" without two hex digits, none of the four forms, userinfo
                           //      in an absolute form, "*" without OPTIONS, CONNECT to no host:port
  bad_version,             // 400: not "HTTP/" DIGIT "." DIGIT
  version_not_supported,   // 505: HTTP major version other than 1
  request_line_too_long,   // 400: request line over the limit, target complete within it
  uri_too_long,            // 414: request line over the limit because of the target
  bare_cr,                 // 400: CR not followed by LF
  bare_lf,                 // 400: LF not preceded by CR
  obs_fold,                // 400: field line continued on the next line
  space_before_colon,      // 400: whitespace between field name and colon
  bad_field_name,          // 400: field name not a token, or no colon
  bad_field_value,         // 400: control byte other than HTAB in a field value
  header_too_large,        // 431: header section over the limit
  missing_host,            // 400: HTTP/1.1 without Host
  duplicate_host,          // 400: more than one Host field line
  bad_host,                // 400: Host value not uri-host [":" port]
  bad_content_length,      // 400: not digits, overflow, or differing duplicates
  te_with_content_length,  // 400: both framings at once: a smuggling vector
  bad_transfer_encoding,   // 400: chunked not final, chunked twice, empty, not a clean list
                           //      (an empty element or a tab), or on HTTP/1.0
  unsupported_coding,      // 501: chunked preceded by a coding this server does not know
  unsupported_expectation,  // 417: Expect other than 100-continue
  connect_not_supported,    // 501: CONNECT: no tunnels here
  bad_chunk,                // 400: chunk line or chunk framing off the grammar
  chunk_ext_too_long,       // 400: chunk extensions over the limit in one chunk
  trailer_too_large,        // 431: trailer section over the limit
  overloaded,               // 503: carrying the rest of the request would pass the memory budget
};

// The status code that answers `e`.
int StatusOf(parse_error e) noexcept;
// The reason phrase of a status code this server sends.
std::string_view ReasonOf(int status) noexcept;

// Size limits. Each is large enough for any real client and small enough that a hostile one
// cannot make a connection hold more than a few tens of KiB.
inline constexpr std::size_t kMaxRequestLine = 8 * 1024;      // bytes before its CRLF
inline constexpr std::size_t kMaxFieldSection = 64 * 1024;    // header section, CRLFs included
inline constexpr std::size_t kMaxTrailerSection = 64 * 1024;  // trailer section, likewise
inline constexpr std::size_t kMaxChunkExtension = 4 * 1024;   // extension bytes of one chunk

}  // namespace http
