// Content-type detection for response bodies whose handler named no media type: the server
// labels them the way a browser would sniff them, so a client never reads them as anything else.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

// The media type of a response body whose handler set none, from at most its first 512 bytes,
// by the WHATWG MIME Sniffing rules for identifying a resource with an unknown MIME type.
// Never allocates; the result is a static string.
std::string_view DetectContentType(std::string_view body) noexcept;

// How many leading bytes of a body DetectContentType looks at.
inline constexpr std::size_t kSniffLength = 512;

}  // namespace http
