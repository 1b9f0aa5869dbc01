// The contract between the server and the code that answers requests: the server parses a
// request, hands it to its one handler together with a writer for the response body, and
// completes the response (status line, headers, framing) around what the handler wrote.
#pragma once

#include <string_view>

namespace http {

// A parsed request head. The views point into the connection's buffer and are valid only
// during the ServeHTTP call that receives them.
struct request {
  std::string_view method;
  std::string_view target;
  int major = 1;
  int minor = 1;  // 0 or 1: HTTP/1.x with x > 1 is served as 1.1
};

// Collects one response body. The whole body is held until the handler returns, so the server
// always knows its length.
class response_writer {
 public:
  // Appends bytes to the body. Returns false when the bytes were not taken.
  virtual bool Write(std::string_view bytes) = 0;
  // Sets the media type. Without one, the server detects it from the first bytes of the body.
  virtual void SetContentType(std::string_view type) = 0;

 protected:
  ~response_writer() = default;
};

// Answers requests. ServeHTTP runs on every event-loop thread at once, so it must not change
// shared state without its own synchronisation.
class handler {
 public:
  virtual void ServeHTTP(response_writer& w, const request& req) const = 0;

 protected:
  ~handler() = default;
};

}  // namespace http
