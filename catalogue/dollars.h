// A price: an amount of money in dollars, held as a 32-bit binary floating-point number, with
// the one text form in which prices appear anywhere ("$" then "%.2f" of the amount).
#pragma once

#include <string>

namespace catalogue {

class dollars {
 public:
  constexpr dollars() = default;
  constexpr explicit dollars(float amount) : amount_(amount) {}

  constexpr float amount() const { return amount_; }

  // "$50.00", "$0.12" for 0.125, "$-1.50": rounded to nearest on the exact stored binary value,
  // ties to the even digit, every integer digit, no exponent, no grouping, whatever the locale.
  std::string String() const;
  // Appends the same text to `out`; allocates only if `out` has to grow.
  void AppendTo(std::string& out) const;

 private:
  float amount_ = 0;
};

}  // namespace catalogue
