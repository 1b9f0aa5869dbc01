// Chunked decoding as a byte-at-a-time state machine over the grammar of RFC 9112 §7.1:
//   chunked-body = *chunk last-chunk trailer-section CRLF
//   chunk        = chunk-size [ chunk-ext ] CRLF chunk-data CRLF
//   chunk-ext    = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
// Chunk data itself is skipped in bulk.
#include "http/protocol/body.h"

#include "http/protocol/chars.h"

namespace http {

// A zero length goes straight to done, so Consume can count on remaining_ being above zero
// whenever the state is length.
void body_reader::StartLength(std::uint64_t n) noexcept {
  remaining_ = n;
  state_ = n == 0 ? state::done : state::length;
}

// remaining_ doubles as the accumulator for the chunk size, so it has to start at zero here. Later
// chunks find it at zero because the previous chunk's data counted it down.
void body_reader::StartChunked() noexcept {
  remaining_ = 0;
  count_ = 0;
  digits_ = 0;
  state_ = state::size_first;
}

// All progress lives in the members, so a body may be split between calls at any byte. Given
// "5\r\nhello\r\n0\r\n\r\nGET" after StartChunked, it consumes 15 bytes, reports done and leaves
// "GET" to the caller. Empty input consumes nothing and just reports whether the body has ended.
body_reader::result body_reader::Consume(std::string_view data) noexcept {
  std::size_t i = 0;
  const std::size_t n = data.size();
  while (i < n) {
    if (state_ == state::length || state_ == state::data) {
      // Compared in 64 bits before narrowing, so a remaining_ too large for size_t is never
      // truncated.
      std::size_t take = static_cast<std::size_t>(
          remaining_ < static_cast<std::uint64_t>(n - i) ? remaining_ : n - i);
      remaining_ -= take;
      i += take;
      // Switching as soon as the count reaches zero lets a body that ends exactly with `data`
      // report done in this call, not the next.
      if (remaining_ == 0) state_ = state_ == state::length ? state::done : state::data_cr;
      continue;
    }
    if (state_ == state::done) break;
    // i moves past the byte before it is judged, so on failure consumed includes the refused byte.
    const char c = data[i++];
    // Extensions and trailers are bounded by what they add up to, not byte by byte.
    const bool in_ext = state_ >= state::size_ws && state_ <= state::ext_value_end;
    // Both range tests, here and for trailers, rely on the declaration order of the state enum: a
    // state added or moved there changes what is counted.
    if (in_ext && c != '\r' && ++count_ > kMaxChunkExtension)
      return Fail(i, parse_error::chunk_ext_too_long);
    const bool in_trailer = state_ >= state::trailer_start && state_ <= state::final_lf;
    // Every trailer byte counts, line ends and the final CRLF included, and the total runs across
    // all field lines.
    if (in_trailer && ++count_ > kMaxTrailerSection) return Fail(i, parse_error::trailer_too_large);
    if (parse_error e{}; !Framing(c, e)) return Fail(i, e);
  }
  return {i, state_ == state::done, false, {}};
}

// Checks one byte against the current state, then moves state_ on; a refusal leaves state_ as it
// was.
bool body_reader::Framing(char c, parse_error& e) noexcept {
  const bool ows = chars::Ows(c);
  switch (state_) {
    case state::size_first:
    case state::size:
      if (chars::Hex(c)) {
        // Leading zeros are legal but bounded; a value past 64 bits is refused.
        if (++digits_ > 32 || remaining_ > (UINT64_MAX >> 4))
          return Refuse(parse_error::bad_chunk, e);
        // Each digit shifts in four bits: "1A" gives 1, then 1 * 16 + 10 = 26. Sixteen F digits
        // just fit; a seventeenth is refused before the shift could lose the top bits.
        remaining_ = (remaining_ << 4) | static_cast<std::uint64_t>(chars::HexValue(c));
        state_ = state::size;
      } else if (state_ == state::size_first) {
        return Refuse(parse_error::bad_chunk, e);  // a size must come first, with no space
      } else if (c == '\r') {
        state_ = state::size_lf;
      } else if (c == ';') {
        // The byte that opens the extension arrives while the state is still size, where Consume
        // does not count it, so the count starts at 1.
        count_ = 1;
        state_ = state::ext_name_start;
      } else if (ows) {
        count_ = 1;
        state_ = state::size_ws;
      } else {
        return Refuse(parse_error::bad_chunk, e);
      }
      break;
    case state::size_ws:
      // Whitespace after the size must lead to an extension: "5 \r\n" is refused.
      if (c == ';')
        state_ = state::ext_name_start;
      else if (!ows)
        return Refuse(parse_error::bad_chunk, e);
      break;
    case state::ext_name_start:
      if (chars::Tchar(c))
        state_ = state::ext_name;
      else if (!ows)  // a bare ";" names nothing
        return Refuse(parse_error::bad_chunk, e);
      break;
    case state::ext_name:
    case state::ext_name_end:
      // Once whitespace has ended the name, another token character is refused, so "a b" is not
      // taken as one name.
      if (state_ == state::ext_name && chars::Tchar(c)) break;
      if (c == '=')
        state_ = state::ext_value_start;
      else if (c == ';')
        state_ = state::ext_name_start;
      else if (c == '\r')
        state_ = state::size_lf;
      else if (ows)
        state_ = state::ext_name_end;
      else
        return Refuse(parse_error::bad_chunk, e);
      break;
    case state::ext_value_start:
      // A value is required after "=", so a CR or ";" here is refused.
      if (c == '"')
        state_ = state::ext_quoted;
      else if (chars::Tchar(c))
        state_ = state::ext_value;
      else if (!ows)
        return Refuse(parse_error::bad_chunk, e);
      break;
    case state::ext_value:
    case state::ext_value_end:
      if (state_ == state::ext_value && chars::Tchar(c)) break;
      if (c == ';')
        state_ = state::ext_name_start;
      else if (c == '\r')
        state_ = state::size_lf;
      else if (ows)
        state_ = state::ext_value_end;
      else
        return Refuse(parse_error::bad_chunk, e);
      break;
    case state::ext_quoted:
      if (c == '"')
        state_ = state::ext_value_end;
      else if (c == '\\')
        state_ = state::ext_quoted_pair;
      else if (!chars::Qdtext(c))
        return Refuse(parse_error::bad_chunk, e);
      break;
    case state::ext_quoted_pair:
      if (!chars::QuotedPairByte(c)) return Refuse(parse_error::bad_chunk, e);
      state_ = state::ext_quoted;
      break;
    case state::size_lf:
      if (c != '\n') return Refuse(parse_error::bare_cr, e);
      // count_ is shared: clearing it gives the next chunk's extensions, or the trailers, a fresh
      // allowance.
      count_ = 0;
      digits_ = 0;
      // Size zero marks the last chunk, which has no data and no CRLF of its own, so the trailers
      // follow directly.
      state_ = remaining_ == 0 ? state::trailer_start : state::data;
      break;
    case state::data_cr:
      // Data longer than its declared size shows up here, as a byte other than CR.
      if (c != '\r') return Refuse(parse_error::bad_chunk, e);
      state_ = state::data_lf;
      break;
    case state::data_lf:
      if (c != '\n') return Refuse(parse_error::bad_chunk, e);
      state_ = state::size_first;
      break;
    // Trailer fields follow the header field-line rules; they are checked and dropped.
    case state::trailer_start:  // a field line, or the final CRLF
      // A CR at the start of a line can only begin the final CRLF; after a field name has begun, a
      // CR is refused until the colon.
      if (c == '\r')
        state_ = state::final_lf;
      else if (chars::Tchar(c))
        state_ = state::trailer_name;
      else
        return Refuse(c == '\n' ? parse_error::bare_lf
                      : ows     ? parse_error::obs_fold
                                : parse_error::bad_field_name,
                      e);
      break;
    case state::trailer_name:
      if (c == ':')
        state_ = state::trailer_value;
      else if (!chars::Tchar(c))
        return Refuse(ows ? parse_error::space_before_colon : parse_error::bad_field_name, e);
      break;
    case state::trailer_value:
      if (c == '\r')
        state_ = state::trailer_lf;
      else if (c == '\n')
        return Refuse(parse_error::bare_lf, e);
      else if (!chars::FieldByte(c))
        return Refuse(parse_error::bad_field_value, e);
      break;
    case state::trailer_lf:
      if (c != '\n') return Refuse(parse_error::bare_cr, e);
      state_ = state::trailer_start;
      break;
    case state::final_lf:
      if (c != '\n') return Refuse(parse_error::bare_cr, e);
      state_ = state::done;
      break;
    case state::length:
    case state::data:
    case state::done:
      break;  // handled above
  }
  return true;
}

}  // namespace http
