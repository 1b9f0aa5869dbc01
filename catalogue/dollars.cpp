// The text form of a price.
#include "catalogue/dollars.h"

#include <charconv>
#include <cmath>

namespace catalogue {

void dollars::AppendTo(std::string& out) const {
  char buf[64];
  char* p = buf;
  *p++ = '$';
  // Whole cents, the usual case, need no rounding: a float times 100 is exact in a double
  // (24 + 7 significant bits), so integer digits give the same text as the general path.
  const double cents = static_cast<double>(amount_) * 100.0;
  if (cents == static_cast<double>(static_cast<long long>(cents)) && cents < 1e15 &&
      cents > -1e15) {
    auto n = static_cast<long long>(cents);
    if (std::signbit(amount_)) {
      *p++ = '-';
      n = -n;
    }
    p = std::to_chars(p, buf + sizeof buf, n / 100).ptr;
    *p++ = '.';
    *p++ = static_cast<char>('0' + n % 100 / 10);
    *p++ = static_cast<char>('0' + n % 10);
    out.append(buf, static_cast<std::size_t>(p - buf));
    return;
  }
  // std::to_chars with a precision formats exactly as "%.2f" does in the C locale (exact binary
  // value, round half to even) but never consults the process locale. The widest finite float
  // has 39 integer digits, so 64 bytes always suffice.
  auto [end, ec] = std::to_chars(p, buf + sizeof buf, static_cast<double>(amount_),
                                 std::chars_format::fixed, 2);
  if (ec != std::errc()) return;  // unreachable: the buffer fits every float
  out.append(buf, static_cast<std::size_t>(end - buf));
}

std::string dollars::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

}  // namespace catalogue
