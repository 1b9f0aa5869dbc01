// printf-style text composition with "%s" placeholders, without allocating beyond the target
// string's own growth. A value with a text form takes part through an AppendTo(std::string&)
// member, so "%s" of a price writes the price's text form.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace text {

template <typename T>
concept has_text_form = requires(const T& v, std::string& out) { v.AppendTo(out); };

template <typename T>
void AppendArg(std::string& out, const T& v) {
  if constexpr (has_text_form<T>) {
    v.AppendTo(out);
  } else {
    static_assert(std::convertible_to<const T&, std::string_view>, "%s wants text or a text form");
    out.append(std::string_view(v));
  }
}

// Appends `pattern` to `out`, each "%s" replaced by the next argument and "%%" by "%".
// Placeholders without an argument are written as they stand; surplus arguments are dropped.
inline void Format(std::string& out, std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size();) {
    std::size_t pct = pattern.find('%', i);
    if (pct == std::string_view::npos) pct = pattern.size();
    out.append(pattern.substr(i, pct - i));
    if (pct == pattern.size()) return;
    out.push_back('%');
    i = pct + (pct + 1 < pattern.size() && pattern[pct + 1] == '%' ? 2 : 1);
  }
}

template <typename First, typename... Rest>
void Format(std::string& out, std::string_view pattern, const First& first, const Rest&... rest) {
  for (std::size_t i = 0; i < pattern.size();) {
    std::size_t pct = pattern.find('%', i);
    if (pct == std::string_view::npos) pct = pattern.size();
    out.append(pattern.substr(i, pct - i));  // literal text goes in whole runs
    if (pct == pattern.size()) return;
    char kind = pct + 1 < pattern.size() ? pattern[pct + 1] : '\0';
    if (kind == 's') {
      AppendArg(out, first);
      Format(out, pattern.substr(pct + 2), rest...);
      return;
    }
    out.push_back('%');
    i = pct + (kind == '%' ? 2 : 1);
  }
}

}  // namespace text
