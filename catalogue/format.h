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

// The length of the literal run at the start of `pattern`: up to the first '%'. Patterns are
// short, so a plain loop beats a library search call.
inline std::size_t LiteralRun(std::string_view pattern) {
  std::size_t i = 0;
  while (i < pattern.size() && pattern[i] != '%') ++i;
  return i;
}

// Appends `pattern` to `out`, each "%s" replaced by the next argument and "%%" by "%".
// Placeholders without an argument are written as they stand; surplus arguments are dropped.
inline void Format(std::string& out, std::string_view pattern) {
  while (!pattern.empty()) {
    std::size_t run = LiteralRun(pattern);
    out.append(pattern.data(), run);
    if (run == pattern.size()) return;
    out.push_back('%');
    pattern.remove_prefix(run + (run + 1 < pattern.size() && pattern[run + 1] == '%' ? 2 : 1));
  }
}

template <typename First, typename... Rest>
void Format(std::string& out, std::string_view pattern, const First& first, const Rest&... rest) {
  while (!pattern.empty()) {
    std::size_t run = LiteralRun(pattern);
    out.append(pattern.data(), run);  // literal text goes in whole runs
    if (run == pattern.size()) return;
    char kind = run + 1 < pattern.size() ? pattern[run + 1] : '\0';
    if (kind == 's') {
      AppendArg(out, first);
      Format(out, pattern.substr(run + 2), rest...);
      return;
    }
    out.push_back('%');
    pattern.remove_prefix(run + (kind == '%' ? 2 : 1));
  }
}

}  // namespace text
