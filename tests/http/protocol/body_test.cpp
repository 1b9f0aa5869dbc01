// Feeds request bodies to the framing reader whole, cut in two at every offset, and one byte at
// a time. The reader is handed only the bytes that arrived since its last call, so however the
// body is cut, it must end at the same byte or refuse it for the same reason.
#include "http/protocol/body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "http/protocol/errors.h"
#include "http/protocol/split.h"

namespace {

using namespace std::literals;
using http::kMaxChunkExtension;
using http::kMaxTrailerSection;
using http::parse_error;

// Compares what the body reader makes of a sample with the outcome written beside it. Check takes
// a table and passes its samples to Feed under different cuttings; Feed drives a new reader piece
// by piece and boils its results down to one outcome, which is compared as a whole. `done` and
// `failed` are not set together, and both false means the reader wants more bytes. Fields that do
// not apply keep their defaults, since the comparison looks at them too.
struct outcome {
  bool done = false;
  bool failed = false;
  std::size_t consumed = 0;  // over every call, when not failed
  parse_error error{};       // when failed
  int code = 0;              // StatusOf(error)
  bool operator==(const outcome&) const = default;
};

// Stands for "the whole sample" in an expected outcome, so a table entry need not count its own
// bytes. Check replaces it with the real size; an outcome compared without Check has to carry a
// real number.
constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

outcome Done(std::size_t consumed = kWhole) { return {true, false, consumed}; }
// Every byte taken, and the body not over yet.
outcome Pending() { return {false, false, kWhole}; }
// `consumed` stays 0, because how much was taken before a refusal depends on the cut and is not
// compared. The status is 400 unless given; trailers over the limit expect 431.
outcome Refused(parse_error e, int code = 400) { return {false, true, 0, e, code}; }

// GoogleTest finds this by its name and argument type and uses it wherever an outcome is printed,
// in EXPECT_EQ as well as in PrintToString.
void PrintTo(const outcome& o, std::ostream* os) {
  if (o.failed)
    *os << "refused: parse_error " << static_cast<int>(o.error) << ", status " << o.code;
  else
    *os << (o.done ? "done" : "pending") << " after " << o.consumed << " bytes";
}

struct sample {
  const char* name;
  std::string bytes;
  outcome want;
  std::optional<std::uint64_t> length = {};  // Content-Length framing; chunked without one
};

// Hands the reader a first piece of `first` bytes, then pieces of `step` bytes, until the body
// ends, is refused, or the bytes run out.
outcome Feed(const sample& s, std::size_t first, std::size_t step) {
  // A new reader for each call, so no framing state passes from one cut to the next.
  http::body_reader r;
  if (s.length)
    r.StartLength(*s.length);
  else
    r.StartChunked();
  std::string_view rest = s.bytes;
  std::size_t taken = 0;
  // With `first` and `step` both equal to the sample's size this is a single call; with both 1 it
  // is one call per byte. Only the first piece has its own size.
  for (std::size_t size = first;; size = step) {
    std::string_view piece = rest.substr(0, size);
    http::body_reader::result got = r.Consume(piece);
    // The bytes counted so far are dropped here, so a refusal compares equal wherever the cut
    // fell.
    if (got.failed) return Refused(got.error, http::StatusOf(got.error));
    taken += got.consumed;
    if (got.done) return Done(taken);
    // Moves on by the whole piece, not by got.consumed: a reader that is not done must have taken
    // everything it was given. Had it taken less, `taken` would fall short of the sample's size
    // and a Pending expectation would fail.
    rest.remove_prefix(piece.size());
    // Tested after Consume, so the reader is called at least once. For "hel" with a length of 5
    // the loop ends here with 3 bytes taken and neither flag set.
    if (rest.empty()) return {false, false, taken};
  }
}

using splits::Cuts;

void Check(const std::vector<sample>& table) {
  for (const sample& s : table) {
    const std::size_t n = s.bytes.size();
    outcome want = s.want;
    // Refusals hold 0 and samples with bytes after the body hold their own count, so neither is
    // touched.
    if (want.consumed == kWhole) want.consumed = n;
    EXPECT_EQ(Feed(s, n, n), want) << s.name << ", whole";
    for (std::size_t at : Cuts(n)) {
      outcome got = Feed(s, at, n);
      if (got != want) {  // one report per sample is enough
        ADD_FAILURE() << s.name << ", cut at " << at << ": got " << testing::PrintToString(got)
                      << ", want " << testing::PrintToString(want);
        break;
      }
    }
    EXPECT_EQ(Feed(s, 1, 1), want) << s.name << ", one byte at a time";
  }
}

// One chunk of one byte whose extensions take `size` bytes, then the last chunk.
std::string WithExtension(std::size_t size) {
  // The semicolon counts towards `size`, hence one letter fewer: a size of 10 gives ";" and 9
  // letters. `size` must be at least 1, or the subtraction wraps around.
  return "1;" + std::string(size - 1, 'e') + "\r\nx\r\n0\r\n\r\n";
}

// The last chunk, with extensions `ext`, and a trailer section of exactly `size` bytes, final
// CRLF included.
std::string WithTrailers(std::size_t size, std::string_view ext = "") {
  // The first CRLF ends the chunk line and is not part of the section. "X: " and the two CRLFs
  // after the value take 7 bytes, so a size of 100 leaves 93 letters; a size below 7 would wrap
  // around.
  std::string s = "0";
  s.append(ext).append("\r\nX: ").append(size - "X: \r\n\r\n"sv.size(), 't').append("\r\n\r\n");
  return s;
}

TEST(BodyReader, Chunked) {
  const std::string ext = ";" + std::string(2100, 'e');  // two together are over the limit
  // Grows past the limit without the blank line that would end it, so the refusal has to come from
  // the size alone.
  std::string many = "0\r\n";
  while (many.size() < kMaxTrailerSection + 100) many += "X-Pad: 0123456789\r\n";
  // Sizes must fit 64 bits by value, not by digit count: ffffffffffffffff is taken and
  // 10000000000000000 refused, while leading zeros do not matter. Cut to 32 bits, 100000002 would
  // be 2, and "some of it" would break after "so" instead of staying pending. The extension limit
  // holds for one chunk line at a time and does not eat into the trailers' limit, which is why
  // long extensions in several chunks, or before a full trailer section, still pass.
  Check({
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", Done()},
      {"several chunks", "5\r\nhello\r\n1\r\n \r\n5\r\nworld\r\n0\r\n\r\n", Done()},
      {"hex digits in either case",
       "a\r\n0123456789\r\nA\r\n0123456789\r\n1f\r\n" + std::string(31, 'x') + "\r\n1F\r\n" +
           std::string(31, 'x') + "\r\n0\r\n\r\n",
       Done()},
      {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", Done()},
      {"leading zeros beyond 16 digits", "000000000000000000005\r\nhello\r\n0\r\n\r\n", Done()},
      {"largest size", "ffffffffffffffff\r\nsome of it", Pending()},
      {"size past 32 bits", "100000002\r\nsome of it", Pending()},
      {"extension name", "5;name\r\nhello\r\n0\r\n\r\n", Done()},
      {"extensions with bws", "5 \t; a = b\t;\tc ;d=e\r\nhello\r\n0 ; last\r\n\r\n", Done()},
      {"token value", "5;a=!#$%&'*+-.^_`|~09AZaz\r\nhello\r\n0\r\n\r\n", Done()},
      {"quoted value", "5;a=\"x y;z=\\\"q\\\"\\\\ \t\x80\"\r\nhello\r\n0\r\n\r\n", Done()},
      {"quoted value then more", "5;a=\"\" ; b=\"c\"\r\nhello\r\n0\r\n\r\n", Done()},
      {"trailers", "0\r\nX-Sum: 12\r\nEmpty:\r\nY:\tcaf\xE9 \r\n\r\n", Done()},
      {"next request after the body", "3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\n",
       Done("3\r\nabc\r\n0\r\n\r\n"sv.size())},
      {"next request after trailers", "0\r\nX: y\r\n\r\n\r\n", Done("0\r\nX: y\r\n\r\n"sv.size())},
      {"extensions at the limit", WithExtension(kMaxChunkExtension), Done()},
      {"long extensions in every chunk",
       "1" + ext + "\r\nx\r\n1" + ext + "\r\ny\r\n0" + ext + "\r\n\r\n", Done()},
      {"trailers at the limit", WithTrailers(kMaxTrailerSection), Done()},
      {"trailers at the limit after long extensions", WithTrailers(kMaxTrailerSection, ext),
       Done()},
      {"not ended", "5\r\nhello\r\n0\r\nX: y\r\n", Pending()},

      {"space before the size", " 5\r\nhello\r\n0\r\n\r\n", Refused(parse_error::bad_chunk)},
      {"no size", "\r\nhello\r\n0\r\n\r\n", Refused(parse_error::bad_chunk)},
      {"size not hex", "5g\r\nhello\r\n0\r\n\r\n", Refused(parse_error::bad_chunk)},
      {"size with 0x", "0x5\r\nhello\r\n0\r\n\r\n", Refused(parse_error::bad_chunk)},
      {"space after the size", "5 \r\nhello\r\n0\r\n\r\n", Refused(parse_error::bad_chunk)},
      {"size past 64 bits", "10000000000000000\r\n", Refused(parse_error::bad_chunk)},
      {"bare semicolon", "5;\r\nhello\r\n0\r\n\r\n", Refused(parse_error::bad_chunk)},
      {"empty extension between two", "5;a;;b\r\nhello\r\n0\r\n\r\n",
       Refused(parse_error::bad_chunk)},
      {"value without a name", "5;=b\r\nhello\r\n0\r\n\r\n", Refused(parse_error::bad_chunk)},
      {"name and = without a value", "5;a=\r\nhello\r\n0\r\n\r\n", Refused(parse_error::bad_chunk)},
      {"two words as a name", "5;a b\r\nhello\r\n0\r\n\r\n", Refused(parse_error::bad_chunk)},
      {"control byte in a name", "5;a\x01z\r\nhello\r\n0\r\n\r\n", Refused(parse_error::bad_chunk)},
      {"control byte in a value", "5;a=b\x7fz\r\nhello\r\n0\r\n\r\n",
       Refused(parse_error::bad_chunk)},
      {"control byte in a quoted value", "5;a=\"b\x01z\"\r\nhello\r\n0\r\n\r\n",
       Refused(parse_error::bad_chunk)},
      {"control byte escaped in a quoted value", "5;a=\"b\\\x01z\"\r\nhello\r\n0\r\n\r\n",
       Refused(parse_error::bad_chunk)},
      {"unclosed quoted value", "5;a=\"b\r\nhello\r\n0\r\n\r\n", Refused(parse_error::bad_chunk)},
      {"text after a quoted value", "5;a=\"b\"c\r\nhello\r\n0\r\n\r\n",
       Refused(parse_error::bad_chunk)},
      {"bare lf ends the chunk line", "5\nhello\r\n0\r\n\r\n", Refused(parse_error::bad_chunk)},
      {"bare lf ends an extension", "5;a=b\nhello\r\n0\r\n\r\n", Refused(parse_error::bad_chunk)},
      {"bare cr in the chunk line", "5\rhello\r\n0\r\n\r\n", Refused(parse_error::bare_cr)},
      {"bare cr after an extension", "5;a\r\rhello\r\n0\r\n\r\n", Refused(parse_error::bare_cr)},
      {"data longer than its size", "5\r\nhello!\r\n0\r\n\r\n", Refused(parse_error::bad_chunk)},
      {"lf alone after the data", "5\r\nhello\n0\r\n\r\n", Refused(parse_error::bad_chunk)},
      {"cr alone after the data", "5\r\nhello\r0\r\n\r\n", Refused(parse_error::bad_chunk)},
      {"extensions one byte over", WithExtension(kMaxChunkExtension + 1),
       Refused(parse_error::chunk_ext_too_long)},
      {"obs-fold in the trailers", "0\r\nX: a\r\n b\r\n\r\n", Refused(parse_error::obs_fold)},
      {"bare lf ends a trailer", "0\r\nX: a\n\r\n", Refused(parse_error::bare_lf)},
      {"bare lf ends the trailers", "0\r\nX: a\r\n\n", Refused(parse_error::bare_lf)},
      {"bare cr in a trailer", "0\r\nX: a\rb\r\n\r\n", Refused(parse_error::bare_cr)},
      {"bare cr ends the trailers", "0\r\n\r\r\n", Refused(parse_error::bare_cr)},
      {"space before a trailer colon", "0\r\nX : a\r\n\r\n",
       Refused(parse_error::space_before_colon)},
      {"trailer without a colon", "0\r\nX\r\n\r\n", Refused(parse_error::bad_field_name)},
      {"nul in a trailer value", "0\r\nX: a\0b\r\n\r\n"s, Refused(parse_error::bad_field_value)},
      {"trailers one byte over", WithTrailers(kMaxTrailerSection + 1),
       Refused(parse_error::trailer_too_large, 431)},
      {"many trailers, not ended", many, Refused(parse_error::trailer_too_large, 431)},
  });
}

TEST(BodyReader, ContentLength) {
  // The last value in an entry selects Content-Length framing. The length of 2^32 + 2 would end
  // after "he" if it were cut to 32 bits, so the sample must stay pending; a length of 0 is done
  // without taking a byte.
  Check({
      {"exact", "hello", Done(), 5},
      {"next request after the body", "helloGET / HTTP/1.1\r\n", Done(5), 5},
      {"empty body", "GET / HTTP/1.1\r\n", Done(0), 0},
      {"not all there", "hel", Pending(), 5},
      {"length past 32 bits", "hello", Pending(), (std::uint64_t{1} << 32) + 2},
  });
}

TEST(BodyReader, LargeBodiesInLargeSlices) {
  // 3 MiB and 17 bytes, which the loop below turns into three chunks of 1 MiB and a last one of
  // 17.
  const std::string data(3 * 1024 * 1024 + 17, 'd');
  std::string chunked;
  for (std::size_t at = 0; at < data.size(); at += 1024 * 1024) {
    std::size_t size = std::min<std::size_t>(1024 * 1024, data.size() - at);
    char line[32];
    // The offset travels as an extension, so the lines differ: the first is "100000;n=0" and the
    // last "11;n=3145728".
    std::snprintf(line, sizeof line, "%zx;n=%zu\r\n", size, at);
    chunked.append(line).append(data, at, size).append("\r\n");
  }
  chunked += "0\r\n\r\n";
  // The "GET" behind the body must be left alone, though it arrives in the same slice as the
  // body's last bytes. Feed is called without Check here, so the expected counts are given in
  // full.
  const sample length{"length", data + "GET", Done(data.size()), data.size()};
  const sample chunks{"chunked", chunked + "GET", Done(chunked.size())};
  // 100003 does not divide the chunk size, so the slice ends fall at shifting places within the
  // chunks.
  for (std::size_t slice : {std::size_t{65536}, std::size_t{100003}, std::size_t{1} << 20}) {
    EXPECT_EQ(Feed(length, slice, slice), length.want) << "slices of " << slice;
    EXPECT_EQ(Feed(chunks, slice, slice), chunks.want) << "slices of " << slice;
  }
}

}  // namespace
