// Names the media type of a body from its leading bytes, by the WHATWG MIME Sniffing rules for a
// resource of unknown type (with HTML detection on), plus a few file formats browsers skip.
#include "http/protocol/sniff.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace http {
namespace {

using namespace std::literals;

// Browsers look at up to 1445 bytes. Every signature here is settled within the first few dozen,
// so the limit only bounds the binary-byte scan and the whitespace allowed before a tag.
constexpr std::size_t limit = kSniffLength;

// Where a row may match: at byte 0 only; after leading whitespace; or after leading whitespace
// and only as a whole tag name, that is, followed by a space or '>'.
enum class anchor : unsigned char { start, space, tag };

// A row of the WHATWG tables. In the mask, 0xFF means the byte must be equal, 0xDF that it may
// differ in ASCII case, 0x00 that it may be anything; an empty mask means all 0xFF.
struct signature {
  std::string_view pattern;
  std::string_view mask;
  anchor at;
  std::string_view type;
};

constexpr auto html = "text/html; charset=utf-8"sv;
// Skips the chunk length between a RIFF or IFF tag and the form type behind it.
constexpr auto chunk = "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv;

// Order matters: the first matching row wins, as in WHATWG, which checks these groups in turn.
// clang-format off
constexpr signature table[] = {
    // WHATWG MIME Sniffing §7.1, the rows for scriptable types: HTML, XML and PDF.
    {"<!DOCTYPE HTML"sv, "\xFF\xFF\xDF\xDF\xDF\xDF\xDF\xDF\xDF\xFF\xDF\xDF\xDF\xDF"sv, anchor::tag,
     html},
    {"<HTML"sv,   "\xFF\xDF\xDF\xDF\xDF"sv,         anchor::tag, html},
    {"<HEAD"sv,   "\xFF\xDF\xDF\xDF\xDF"sv,         anchor::tag, html},
    {"<SCRIPT"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, anchor::tag, html},
    {"<IFRAME"sv, "\xFF\xDF\xDF\xDF\xDF\xDF\xDF"sv, anchor::tag, html},
    {"<H1"sv,     "\xFF\xDF\xFF"sv,                 anchor::tag, html},
    {"<DIV"sv,    "\xFF\xDF\xDF\xDF"sv,             anchor::tag, html},
    {"<FONT"sv,   "\xFF\xDF\xDF\xDF\xDF"sv,         anchor::tag, html},
    {"<TABLE"sv,  "\xFF\xDF\xDF\xDF\xDF\xDF"sv,     anchor::tag, html},
    {"<A"sv,      "\xFF\xDF"sv,                     anchor::tag, html},
    {"<STYLE"sv,  "\xFF\xDF\xDF\xDF\xDF\xDF"sv,     anchor::tag, html},
    {"<TITLE"sv,  "\xFF\xDF\xDF\xDF\xDF\xDF"sv,     anchor::tag, html},
    {"<B"sv,      "\xFF\xDF"sv,                     anchor::tag, html},
    {"<BODY"sv,   "\xFF\xDF\xDF\xDF\xDF"sv,         anchor::tag, html},
    {"<BR"sv,     "\xFF\xDF\xDF"sv,                 anchor::tag, html},
    {"<P"sv,      "\xFF\xDF"sv,                     anchor::tag, html},
    {"<!--"sv,    ""sv,                             anchor::tag, html},
    {"<?xml"sv,   ""sv, anchor::space, "text/xml; charset=utf-8"sv},
    {"%PDF-"sv,   ""sv, anchor::start, "application/pdf"sv},

    // §7.1, the remaining rows: PostScript and the byte-order marks.
    {"%!PS-Adobe-"sv,    ""sv,               anchor::start, "application/postscript"sv},
    {"\xFE\xFF\0\0"sv,   "\xFF\xFF\0\0"sv,   anchor::start, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE\0\0"sv,   "\xFF\xFF\0\0"sv,   anchor::start, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, anchor::start, "text/plain; charset=utf-8"sv},

    // §6.1, image type pattern matching.
    {"\0\0\x01\0"sv,         ""sv, anchor::start, "image/x-icon"sv},
    {"\0\0\x02\0"sv,         ""sv, anchor::start, "image/x-icon"sv},
    {"BM"sv,                 ""sv, anchor::start, "image/bmp"sv},
    {"GIF87a"sv,             ""sv, anchor::start, "image/gif"sv},
    {"GIF89a"sv,             ""sv, anchor::start, "image/gif"sv},
    {"RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv, anchor::start,
     "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv,  ""sv, anchor::start, "image/png"sv},
    {"\xFF\xD8\xFF"sv,       ""sv, anchor::start, "image/jpeg"sv},

    // §6.2, audio or video type pattern matching; its MP4 and WebM signatures are IsMp4 and
    // IsWebm below.
    {"FORM\0\0\0\0AIFF"sv, chunk, anchor::start, "audio/aiff"sv},
    {"ID3"sv,              ""sv,  anchor::start, "audio/mpeg"sv},
    {"OggS\0"sv,           ""sv,  anchor::start, "application/ogg"sv},
    {"MThd\0\0\0\x06"sv,   ""sv,  anchor::start, "audio/midi"sv},
    {"RIFF\0\0\0\0AVI "sv, chunk, anchor::start, "video/avi"sv},
    {"RIFF\0\0\0\0WAVE"sv, chunk, anchor::start, "audio/wave"sv},

    // §6.4, archive type pattern matching (the RAR row is the 4.x signature, "Rar!").
    {"\x1F\x8B\x08"sv,   ""sv, anchor::start, "application/x-gzip"sv},
    {"PK\x03\x04"sv,     ""sv, anchor::start, "application/zip"sv},
    {"Rar!\x1A\x07\0"sv, ""sv, anchor::start, "application/x-rar-compressed"sv},

    // §6.3, font type pattern matching. Browsers leave fonts out of unknown-type sniffing, but
    // a client fetching a font from us is better served by its real type than by octet-stream.
    // The Embedded OpenType mark "LP" sits at byte 34, after a header of sizes and flags.
    {"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
     "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF"sv,
     anchor::start, "application/vnd.ms-fontobject"sv},
    {"\0\x01\0\0"sv, ""sv, anchor::start, "font/ttf"sv},
    {"OTTO"sv,       ""sv, anchor::start, "font/otf"sv},
    {"ttcf"sv,       ""sv, anchor::start, "font/collection"sv},
    {"wOFF"sv,       ""sv, anchor::start, "font/woff"sv},
    {"wOF2"sv,       ""sv, anchor::start, "font/woff2"sv},

    // Not in WHATWG: the WebAssembly module preamble.
    {"\0asm"sv,      ""sv, anchor::start, "application/wasm"sv},
};
// clang-format on

// A mask as long as its pattern, and no pattern byte the mask clears: a lower-case letter under
// 0xDF, say, would make its row match nothing, silently.
constexpr bool WellFormed(const signature& row) {
  if (row.mask.empty()) return true;
  if (row.mask.size() != row.pattern.size()) return false;
  for (std::size_t p = 0; p < row.pattern.size(); ++p) {
    const auto pat = static_cast<unsigned char>(row.pattern[p]);
    if ((pat & static_cast<unsigned char>(row.mask[p])) != pat) return false;
  }
  return true;
}
static_assert(std::all_of(std::begin(table), std::end(table), WellFormed));

unsigned Byte(std::string_view s, std::size_t i) noexcept {
  return static_cast<unsigned char>(s[i]);
}

bool IsSpace(unsigned c) noexcept {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Control bytes that plain text does not contain. ESC (0x1B) is not one of them because
// ISO-2022 encodings use it, nor are tab, line feed, form feed and carriage return.
bool IsBinary(unsigned c) noexcept {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Whether lit occurs in s at offset at, answering false rather than reading past the end.
bool Has(std::string_view s, std::size_t at, std::string_view lit) noexcept {
  return at <= s.size() && s.size() - at >= lit.size() && s.substr(at, lit.size()) == lit;
}

bool Matches(const signature& row, std::string_view lead) noexcept {
  std::size_t s = 0;
  if (row.at != anchor::start) {
    while (s < lead.size() && IsSpace(Byte(lead, s))) ++s;
  }
  const std::size_t n = row.pattern.size();
  // A tag name cut off by the end of the body is not a tag yet: the terminating byte must be
  // there as well.
  if (lead.size() - s < n + (row.at == anchor::tag ? 1 : 0)) return false;
  for (std::size_t p = 0; p < n; ++p) {
    const unsigned mask = row.mask.empty() ? 0xFF : Byte(row.mask, p);
    if ((Byte(lead, s + p) & mask) != Byte(row.pattern, p)) return false;
  }
  if (row.at == anchor::tag) return lead[s + n] == ' ' || lead[s + n] == '>';
  return true;
}

// WHATWG MIME Sniffing §6.2.1: the body opens with an ISO media "ftyp" box whose major brand, or
// one of its compatible brands, starts with "mp4".
bool IsMp4(std::string_view lead) noexcept {
  if (lead.size() < 12) return false;
  const std::uint32_t box =
      Byte(lead, 0) << 24 | Byte(lead, 1) << 16 | Byte(lead, 2) << 8 | Byte(lead, 3);
  if (lead.size() < box || box % 4 != 0 || !Has(lead, 4, "ftyp")) return false;
  if (Has(lead, 8, "mp4")) return true;
  // Bytes 12 to 15 hold the major brand's version, which is no brand at all.
  for (std::size_t i = 16; i < box; i += 4) {
    if (Has(lead, i, "mp4")) return true;
  }
  return false;
}

// WHATWG MIME Sniffing §6.2.2: an EBML header whose DocType element (ID 0x4282), starting within
// the first 38 bytes, holds "webm", possibly after zero padding.
bool IsWebm(std::string_view lead) noexcept {
  if (!Has(lead, 0, "\x1A\x45\xDF\xA3")) return false;
  const std::size_t n = lead.size();
  for (std::size_t i = 4; i < n && i < 38; ++i) {
    if (!Has(lead, i, "\x42\x82")) continue;
    i += 2;
    if (i >= n) return false;
    // The element's data size is an EBML variable-length integer; its length is one more than
    // the number of leading zero bits of its first byte, at most 8. Only the length matters.
    std::size_t size = 1;
    for (unsigned bit = 0x80; size < 8 && (Byte(lead, i) & bit) == 0; bit >>= 1) ++size;
    i += size;
    if (i >= n - 4) return false;
    std::size_t at = i;
    while (at < n && lead[at] == '\0') ++at;
    if (Has(lead, at, "webm")) return true;
  }
  return false;
}

// A row that may match whatever the first byte is (its mask clears that byte).
constexpr bool Wild(const signature& row) { return !row.mask.empty() && row.mask[0] == '\0'; }

// The first bytes that can begin a match of a start-anchored row, of IsMp4 (a box size under
// 512 begins with a zero byte) or of IsWebm. Markup rows begin with '<' after whitespace.
constexpr std::array<bool, 256> FirstBytes() {
  std::array<bool, 256> t{};
  for (const signature& row : table) {
    if (row.at != anchor::start || Wild(row)) continue;
    const auto c = static_cast<unsigned char>(row.pattern[0]);
    t[c] = true;
    if (!row.mask.empty() && static_cast<unsigned char>(row.mask[0]) == 0xDF) t[c | 0x20] = true;
  }
  t[0x00] = t[0x1A] = true;
  return t;
}
constexpr std::array<bool, 256> first_bytes = FirstBytes();

}  // namespace

std::string_view DetectContentType(std::string_view body) noexcept {
  const std::string_view lead = body.substr(0, limit);
  // Most bodies (plain text above all) begin with a byte no signature begins with: then only
  // the rows that ignore the first byte need a look, and the table walk stays cheap.
  std::size_t s = 0;
  while (s < lead.size() && IsSpace(Byte(lead, s))) ++s;
  const bool markup = s < lead.size() && lead[s] == '<';
  const bool likely = markup || (!lead.empty() && first_bytes[Byte(lead, 0)]);
  for (const signature& row : table) {
    if ((likely || Wild(row)) && Matches(row, lead)) return row.type;
  }
  // WHATWG tries these two straight after the audio and video rows. Trying them after the whole
  // table gives the same answers: an "ftyp" box short enough to fit starts with two zero bytes
  // and an EBML header with 1A 45 DF A3, which no later row accepts, bar the Embedded OpenType
  // row in the absurd case of brands that spell "LP" at byte 34.
  // WHATWG's third signature there, MP3 frames without an ID3 tag, is left out: such a body
  // goes on to the binary-byte check below like any unrecognised data.
  if (likely && IsMp4(lead)) return "video/mp4";
  if (likely && IsWebm(lead)) return "video/webm";
  if (std::any_of(lead.begin(), lead.end(),
                  [](char c) { return IsBinary(static_cast<unsigned char>(c)); })) {
    return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace http
