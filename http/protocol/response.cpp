// Response serialisation.
#include "http/protocol/response.h"

#include <charconv>
#include <cstring>

#include "http/protocol/sniff.h"

namespace http {
namespace {

// Equal text, compared by memcmp: the inliner leaves string_view's compare out of line at times,
// which costs more than the comparison on the per-request path.
bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

namespace {

// What a usual answer needs: a body, a media type and a head of these sizes at most.
constexpr std::size_t kUsualBody = 4096;
constexpr std::size_t kUsualType = 64;
constexpr std::size_t kUsualHead = 256;

}  // namespace

void body_writer::Reserve() {
  body_.reserve(kUsualBody);
  type_.reserve(kUsualType);
  sniffed_.reserve(kSniffLength);
}

void response_head_cache::Reserve() {
  type_.reserve(kUsualType);
  date_.reserve(kUsualType);
  text_.reserve(kUsualHead);
}

std::string_view body_writer::ContentType() {
  if (has_type_) return type_;
  if (body_.empty()) return {};
  std::string_view seen = std::string_view(body_).substr(0, kSniffLength);
  if (!Same(seen, sniffed_) || sniffed_type_.empty()) {
    sniffed_.assign(seen);
    sniffed_type_ = DetectContentType(seen);
  }
  return sniffed_type_;
}

void response_head_cache::Append(std::string& out, const response_head& h, std::string_view date) {
  bool same = !text_.empty() && h.status == key_.status && h.minor == key_.minor &&
              h.content_length == key_.content_length && h.connection == key_.connection &&
              Same(h.content_type, type_) && Same(date, date_);
  if (!same) {
    try {
      text_.clear();
      key_ = h;
      type_.assign(h.content_type);
      key_.content_type = type_;  // the caller's view may not outlive this call
      date_.assign(date);
      AppendResponseHead(text_, h, date);
    } catch (...) {
      text_.clear();  // a head cut short by a failed allocation must never be served again
      throw;
    }
  }
  out.append(text_);
}

void AppendResponseHead(std::string& out, const response_head& h, std::string_view date) {
  char digits[24];
  auto status = std::to_chars(digits, digits + 4, h.status).ptr;
  out.append(h.minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(digits, status);
  out.push_back(' ');
  out.append(ReasonOf(h.status));
  out.append("\r\nContent-Length: ");
  auto len = std::to_chars(digits, digits + sizeof digits, h.content_length).ptr;
  out.append(digits, len);
  if (!h.content_type.empty()) {
    out.append("\r\nContent-Type: ");
    out.append(h.content_type);
  }
  out.append("\r\nDate: ");
  out.append(date);
  if (h.connection == connection_header::close) out.append("\r\nConnection: close");
  if (h.connection == connection_header::keep_alive) out.append("\r\nConnection: keep-alive");
  out.append("\r\n\r\n");
}

void AppendError(std::string& out, parse_error e, std::string_view date) {
  int status = StatusOf(e);
  std::string_view reason = ReasonOf(status);
  response_head h;
  h.status = status;
  h.content_type = "text/plain; charset=utf-8";
  h.content_length = 4 + reason.size() + 1;  // "400 Bad Request\n"
  h.connection = connection_header::close;
  AppendResponseHead(out, h, date);
  char digits[4];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, status).ptr);
  out.push_back(' ');
  out.append(reason);
  out.push_back('\n');
}

}  // namespace http
