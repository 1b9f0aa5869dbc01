// Status codes for refused requests.
#include "http/protocol/errors.h"

namespace http {

// Only errors with a status other than 400 are listed, so a new parse_error value that needs its
// own code must get a case here.
int StatusOf(parse_error e) noexcept {
  switch (e) {
    case parse_error::version_not_supported:
      return 505;
    case parse_error::uri_too_long:
      return 414;
    case parse_error::header_too_large:
    case parse_error::trailer_too_large:
      return 431;
    case parse_error::unsupported_coding:
    case parse_error::connect_not_supported:
      return 501;
    case parse_error::unsupported_expectation:
      return 417;
    case parse_error::overloaded:
      return 503;
    // A value without a case ends up here with no compiler warning, since the default covers it.
    default:
      return 400;
  }
}

// Covers every code StatusOf returns, plus 100 and 200. The views point at string literals, so
// they never dangle.
std::string_view ReasonOf(int status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 414:
      return "URI Too Long";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Unknown";
  }
}

}  // namespace http
