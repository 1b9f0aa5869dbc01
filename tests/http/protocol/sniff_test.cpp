// Checks that bodies without a handler-set type are labelled as a browser would sniff them: by
// signature, by whole HTML tags only, by their first 512 bytes only, and text apart from data.
#include "http/protocol/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::literals;

constexpr auto text = "text/plain; charset=utf-8"sv;
constexpr auto html = "text/html; charset=utf-8"sv;
constexpr auto xml = "text/xml; charset=utf-8"sv;
constexpr auto binary = "application/octet-stream"sv;

struct sample {
  const char* name;
  // A std::string can hold zero bytes, but only if the literal carries the s suffix; a plain
  // literal is converted as a C string and would end at its first zero.
  std::string body;
  std::string_view want;
};

// EXPECT_EQ records a mismatch and carries on, so one run reports every failing row, each by its
// name.
void ExpectAll(const std::vector<sample>& samples) {
  for (const sample& s : samples) {
    EXPECT_EQ(http::DetectContentType(s.body), s.want) << s.name;
  }
}

// The start of a real WebM file: EBML header, version fields, then DocType "webm".
const std::string webm =
    "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"
    "\x42\x82\x84webm\x42\x87\x81\x04"s;

// The RIFF rows share their first four bytes and differ in the tag at byte 8, after a four-byte
// size. The mp4 literal is split after \x18 because the f of ftyp is a hex digit and would be read
// as part of the escape.
TEST(DetectContentType, NamesEachFamily) {
  ExpectAll({
      {"price listing", "shoes: $50.00\nsocks: $5.00\n", text},
      {"doctype", "<!DOCTYPE html>\n<html>", html},
      {"xml", "<?xml version=\"1.0\"?><a/>", xml},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      // A byte-order mark outranks the binary bytes that follow it.
      {"utf-16be bom", "\xFE\xFF\0h\0i"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\0i\0"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBF\x01"s, text},
      {"icon", "\0\0\x01\0\x01\0\x10\x10"s, "image/x-icon"},
      {"cursor", "\0\0\x02\0\x01\0"s, "image/x-icon"},
      {"bmp", "BM\x36\x04\0\0"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a\x01\0"s, "image/gif"},
      {"webp", "RIFF\x24\x10\0\0WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"aiff", "FORM\0\0\x10\0AIFFCOMM"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x04\0\0\0\0\0\x23"s, "audio/mpeg"},
      {"ogg", "OggS\0\x02\0\0"s, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\x01\0\x02"s, "audio/midi"},
      {"avi", "RIFF\xF0\x10\0\0AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x24\x08\0\0WAVEfmt "s, "audio/wave"},
      {"mp4", "\0\0\0\x18"s + "ftypmp42\0\0\0\0isommp42"s, "video/mp4"},
      {"webm", webm, "video/webm"},
      {"gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0\0\0"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\0\xCF\x90"s, "application/x-rar-compressed"},
      // The first 34 bytes are sizes and flags and may be anything.
      {"embedded opentype", std::string(34, '\x02') + "LP\x01\0"s, "application/vnd.ms-fontobject"},
      {"truetype", "\0\x01\0\0\0\x0F\0\x80"s, "font/ttf"},
      {"opentype", "OTTO\0\x0A\0\x80"s, "font/otf"},
      {"font collection", "ttcf\0\x01\0\0"s, "font/collection"},
      {"woff", "wOFF\0\x01\0\0"s, "font/woff"},
      {"woff2", "wOF2\0\x01\0\0"s, "font/woff2"},
      {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
  });
}

// A tag name counts only if a space or > comes right after it, so <br/> stays text. Leading
// whitespace is skipped for HTML and XML but not for PDF. The vertical tab row is binary rather
// than text because that byte itself marks a body as data.
TEST(DetectContentType, FindsMarkupOnlyAsAWholeTag) {
  ExpectAll({
      {"every whitespace byte first", " \t\r\n\f<html>", html},
      {"upper case", "<HTML>", html},
      {"mixed case doctype", "<!doctype HtMl>", html},
      {"tag then space", "<a href=\"/\">", html},
      {"digit in the tag name", "<h1>Prices</h1>", html},
      {"comment", "<!-- prices -->", html},
      {"name runs on", "<htmlx>", text},
      {"longer tag with a listed prefix", "<pre>", text},
      {"slash after the name", "<br/>", text},
      {"body ends inside the tag", "<html", text},
      {"comment without a space or >", "<!--x-->", text},
      {"tag not in the list", "<h2>", text},
      {"text before the tag", "Prices: <b>", text},
      {"vertical tab is not whitespace", "\v<html>", binary},
      {"xml after whitespace", "\n<?xml ", xml},
      {"xml is case-sensitive", "<?XML ", text},
      {"pdf must come first", " %PDF-1.7", text},
  });
}

// Each body stops one byte short of its signature, so the text-or-binary fallback decides: the PNG
// and WebP pieces contain control bytes, while GIF89 and %PDF are printable.
TEST(DetectContentType, NeedsTheWholeSignature) {
  ExpectAll({
      {"png", "\x89PNG\r\n\x1A"s, binary},
      {"gif", "GIF89", text},
      {"webp", "RIFF\x24\x10\0\0WEBPV"s, binary},
      {"pdf", "%PDF", text},
  });
}

// The leading box size counts itself: 0x18 is 24 bytes, 4 for the size and 20 after it. In the
// version-field row mp41 sits at bytes 12 to 15, which are not read as a brand. The 0x19 row
// really has 25 bytes, so only the multiple-of-4 rule can reject it.
TEST(DetectContentType, ReadsMp4AndWebmHeaders) {
  // This prefix is four bytes long, so 33 filler bytes put the doctype id at byte 37 and 34 put it
  // one past the last accepted position. The size byte 0x86 means six bytes, two zeros plus webm.
  const std::string ebml = "\x1A\x45\xDF\xA3"s;
  ExpectAll({
      {"mp4 as a compatible brand", "\0\0\0\x18"s + "ftypisom\0\0\x02\0isommp41"s, "video/mp4"},
      {"mp4 only in the version field", "\0\0\0\x14"s + "ftypisommp41isom"s, binary},
      {"ftyp box longer than the body", "\0\0\0\x20"s + "ftypmp42\0\0\0\0isommp42"s, binary},
      {"box size not a multiple of 4", "\0\0\0\x19"s + "ftypmp42\0\0\0\0isommp42\0"s, binary},
      {"other doctype", ebml + "\x9F\x42\x82\x88matroska\x42\x87\x81\x04"s, binary},
      {"zero padding before webm", ebml + "\x42\x82\x86\0\0webm\x42\x87"s, "video/webm"},
      {"doctype id at byte 37", ebml + std::string(33, '\xEC') + "\x42\x82\x84webm\x42\x87"s,
       "video/webm"},
      {"doctype id at byte 38", ebml + std::string(34, '\xEC') + "\x42\x82\x84webm\x42\x87"s,
       binary},
      {"ends after the doctype id", ebml + "\x42\x82"s, binary},
      {"ends inside the doctype size", ebml + "\x42\x82\x01\0"s, binary},
  });
}

// With 506 spaces the > of <html> lands at offset 511, the last byte examined. One more space
// moves it to 512, leaving an unfinished tag that counts as text.
TEST(DetectContentType, LooksOnlyAtTheFirst512Bytes) {
  ExpectAll({
      {"tag ends at byte 512", std::string(506, ' ') + "<html>", html},
      {"tag ends past byte 512", std::string(507, ' ') + "<html>", text},
      {"binary byte at 511", std::string(511, 'a') + '\x01', binary},
      {"binary byte at 512", std::string(512, 'a') + '\x01', text},
  });
}

TEST(DetectContentType, TellsTextFromBinary) {
  EXPECT_EQ(http::DetectContentType(""), text);
  // 0x1A and 0x1C sit on either side of ESC, so the exception for 0x1B must not spread to its
  // neighbours.
  for (int c : {0x00, 0x08, 0x0B, 0x0E, 0x1A, 0x1C, 0x1F}) {
    EXPECT_EQ(http::DetectContentType("ab"s + static_cast<char>(c) + "cd"), binary) << "byte " << c;
  }
  // Tab, newlines and form feed are text, and so is ESC, which ISO-2022 text contains.
  for (int c : {0x09, 0x0A, 0x0C, 0x0D, 0x1B, 0x20, 0x7F, 0x80, 0xFF}) {
    // Where char is signed, 0x80 and 0xFF are negative, so a detector comparing them as signed
    // values below 0x20 would take them for control bytes.
    EXPECT_EQ(http::DetectContentType("ab"s + static_cast<char>(c) + "cd"), text) << "byte " << c;
  }
}

}  // namespace
