// The text form of a price.
#include "catalogue/dollars.h"

#include <charconv>

namespace catalogue {

void dollars::AppendTo(std::string& out) const {
  // std::to_chars with a precision formats exactly as "%.2f" does in the C locale (exact binary
  // value, round half to even) but never consults the process locale. The widest finite float
  // has 39 integer digits, so 64 bytes always suffice.
  char buf[64];
  buf[0] = '$';
  auto [end, ec] = std::to_chars(buf + 1, buf + sizeof buf, static_cast<double>(amount_),
                                 std::chars_format::fixed, 2);
  if (ec != std::errc()) return;  // unreachable: the buffer fits every float
  out.append(buf, end);
}

std::string dollars::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

}  // namespace catalogue
