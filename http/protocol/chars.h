// Character classes of the HTTP grammar (RFC 9110 §5.6, RFC 9112), as 256-entry tables so that
// the parsers test one byte with one load.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace http::chars {

namespace detail {
constexpr std::array<bool, 256> Table(bool (*pred)(unsigned)) {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = pred(c);
  return t;
}
constexpr bool IsAlnum(unsigned c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
// tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" / "_" / "`" / "|" /
//         "~" / DIGIT / ALPHA                                               (RFC 9110 §5.6.2)
constexpr bool IsTchar(unsigned c) {
  for (char s : std::string_view("!#$%&'*+-.^_`|~"))
    if (c == static_cast<unsigned char>(s)) return true;
  return IsAlnum(c);
}
// field-vchar = VCHAR / obs-text, plus SP and HTAB inside a value       (RFC 9110 §5.5)
constexpr bool IsFieldByte(unsigned c) { return c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7f); }
// request-target bytes: visible ASCII (RFC 9112 §3.2), less "#", since no form carries a
// fragment; less the backslash, which parsers disagree on (some read it as "/"); and less "%",
// which must start a pct-encoding (RFC 3986 §2.1) and so is checked on its own. Other visible
// bytes outside RFC 3986, such as "|", "^", "{" and "}", are kept: real clients send them raw.
constexpr bool IsTargetByte(unsigned c) {
  return c >= 0x21 && c <= 0x7e && c != '#' && c != '\\' && c != '%';
}
// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." )                       (RFC 3986 §3.1)
constexpr bool IsSchemeByte(unsigned c) { return IsAlnum(c) || c == '+' || c == '-' || c == '.'; }
// qdtext = HTAB / SP / %x21 / %x23-5B / %x5D-7E / obs-text             (RFC 9110 §5.6.4)
constexpr bool IsQdtext(unsigned c) {
  return c == '\t' || c == ' ' || c == 0x21 || (c >= 0x23 && c <= 0x5b) || (c >= 0x5d && c != 0x7f);
}
// reg-name = *( unreserved / pct-encoded / sub-delims ), less "," so that a list of hosts is
// refused rather than taken as one name                                     (RFC 3986 §3.2.2)
constexpr bool IsHostByte(unsigned c) {
  for (char s : std::string_view("-._~!$&'()*+;="))
    if (c == static_cast<unsigned char>(s)) return true;
  return IsAlnum(c);
}
constexpr bool IsHex(unsigned c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace detail

inline constexpr auto kTchar = detail::Table(detail::IsTchar);
inline constexpr auto kFieldByte = detail::Table(detail::IsFieldByte);
inline constexpr auto kTargetByte = detail::Table(detail::IsTargetByte);
inline constexpr auto kSchemeByte = detail::Table(detail::IsSchemeByte);
inline constexpr auto kQdtext = detail::Table(detail::IsQdtext);
inline constexpr auto kHostByte = detail::Table(detail::IsHostByte);
inline constexpr auto kHex = detail::Table(detail::IsHex);

inline bool Tchar(char c) { return kTchar[static_cast<unsigned char>(c)]; }
inline bool FieldByte(char c) { return kFieldByte[static_cast<unsigned char>(c)]; }
inline bool TargetByte(char c) { return kTargetByte[static_cast<unsigned char>(c)]; }
inline bool SchemeByte(char c) { return kSchemeByte[static_cast<unsigned char>(c)]; }
inline bool Qdtext(char c) { return kQdtext[static_cast<unsigned char>(c)]; }
inline bool HostByte(char c) { return kHostByte[static_cast<unsigned char>(c)]; }
inline bool Hex(char c) { return kHex[static_cast<unsigned char>(c)]; }
inline bool Ows(char c) { return c == ' ' || c == '\t'; }
// A visible byte or obs-text, as allowed after a backslash in a quoted-pair.
inline bool QuotedPairByte(char c) { return FieldByte(c); }

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// ASCII case-insensitive equality against a lower-case literal.
inline bool EqualsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c | 0x20);
    if (c != lower[i]) return false;
  }
  return true;
}

}  // namespace http::chars
