// Completing a response around what the handler wrote: status line, Content-Length,
// Content-Type, Date and Connection, then the body. Everything is appended to a caller's buffer
// so that all responses from one read leave in one write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "http/protocol/errors.h"
#include "http/protocol/handler.h"

namespace http {

inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The handler's side of one response: the body and an optional media type. One per event loop,
// cleared and reused for every request, so the steady state allocates nothing.
class body_writer final : public response_writer {
 public:
  bool Write(std::string_view bytes) override {
    body_.append(bytes);
    return true;
  }
  void SetContentType(std::string_view type) override {
    type_.assign(type);
    has_type_ = true;
  }
  void Clear() {
    body_.clear();
    has_type_ = false;
  }
  // Room for a usual answer, had when the loop opens, so that answering allocates nothing.
  void Reserve();
  std::string_view body() const { return body_; }
  // The type the handler set, else the one detected from the body; empty for an empty body
  // that has no type.
  std::string_view ContentType();

 private:
  std::string body_;
  std::string type_;
  bool has_type_ = false;
  // Detection looks at the first bytes only, and a handler tends to start its bodies alike:
  // the last bytes looked at and their verdict save doing it again.
  std::string sniffed_;
  std::string_view sniffed_type_;
};

enum class connection_header : std::uint8_t { none, close, keep_alive };

struct response_head {
  int status = 200;
  std::uint8_t minor = 1;         // of the status line: the request's version
  std::string_view content_type;  // none when empty
  std::size_t content_length = 0;
  connection_header connection = connection_header::none;
};

// Appends the status line and header section, final CRLF included.
void AppendResponseHead(std::string& out, const response_head& h, std::string_view date);

// Appends the same text as AppendResponseHead, from a copy of the last head when nothing that goes
// into it has changed: consecutive responses of one loop mostly differ in the body alone.
class response_head_cache {
 public:
  void Append(std::string& out, const response_head& h, std::string_view date);
  // Room for a usual head, had when the loop opens.
  void Reserve();

 private:
  response_head key_;
  std::string type_;
  std::string date_;
  std::string text_;
};

// Appends the complete answer to a refused request: its status, a short plain-text body, and
// "Connection: close".
void AppendError(std::string& out, parse_error e, std::string_view date);

}  // namespace http
