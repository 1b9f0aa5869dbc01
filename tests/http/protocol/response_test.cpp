// The text of a response head, and of the refusals that answer a request the parser rejects.
#include "http/protocol/response.h"

#include <gtest/gtest.h>

#include <string>

#include "http/protocol/errors.h"

namespace {

// The date is passed in as finished text, so the whole head can be compared byte for byte without
// reading a clock.
TEST(response, HeadText) {
  std::string out;
  http::response_head h;
  // A minor version of 0 gives HTTP/1.0 in the status line; the 200 OK appears without any status
  // being set here.
  h.minor = 0;
  h.content_type = "text/plain; charset=utf-8";
  // The length is printed as given: no body is appended, and the expected text ends at the blank
  // line.
  h.content_length = 27;
  h.connection = http::connection_header::keep_alive;
  http::AppendResponseHead(out, h, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(out,
            "HTTP/1.0 200 OK\r\nContent-Length: 27\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\nConnection: keep-alive\r\n\r\n");
}

TEST(response, ErrorAnswersCarryStatusBodyAndClose) {
  struct {
    http::parse_error e;
    const char* status_line;
    const char* body;
  } cases[] = {
      {http::parse_error::bare_lf, "HTTP/1.1 400 Bad Request", "400 Bad Request\n"},
      {http::parse_error::uri_too_long, "HTTP/1.1 414 URI Too Long", "414 URI Too Long\n"},
      {http::parse_error::header_too_large, "HTTP/1.1 431 Request Header Fields Too Large",
       "431 Request Header Fields Too Large\n"},
      {http::parse_error::connect_not_supported, "HTTP/1.1 501 Not Implemented",
       "501 Not Implemented\n"},
      {http::parse_error::version_not_supported, "HTTP/1.1 505 HTTP Version Not Supported",
       "505 HTTP Version Not Supported\n"},
      {http::parse_error::unsupported_expectation, "HTTP/1.1 417 Expectation Failed",
       "417 Expectation Failed\n"},
  };
  for (auto c : cases) {
    std::string out;
    http::AppendError(out, c.e, "Sun, 06 Nov 1994 08:49:37 GMT");
    // Content-Length must count the closing newline as well: "400 Bad Request\n" is 16 bytes, so
    // the bare_lf answer has to announce 16.
    std::string body(c.body);
    EXPECT_EQ(out, std::string(c.status_line) +
                       "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nDate: Sun, 06 Nov 1994 "
                       "08:49:37 GMT\r\nConnection: close\r\n\r\n" +
                       body);
  }
}

}  // namespace
