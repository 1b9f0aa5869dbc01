// The text form of a price.
#include "catalogue/dollars.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "catalogue/format.h"

namespace {

using catalogue::dollars;

TEST(dollars, TextForm) {
  struct {
    float amount;
    const char* text;
  } cases[] = {
      {50, "$50.00"},
      {5, "$5.00"},
      {0.5f, "$0.50"},
      {0, "$0.00"},
      {0.125f, "$0.12"},  // exact tie: the even digit stays
      {0.375f, "$0.38"},  // exact tie: rounds up to the even digit
      {-1.5f, "$-1.50"},  // the sign follows the dollar sign
      {-0.0f, "$-0.00"},
      // 0.1f is 0.100000001490116...; 1.005f is 1.00499999523..., so it rounds down.
      {0.1f, "$0.10"},
      {1.005f, "$1.00"},
      {19.99f, "$19.99"},
      {16777216.0f, "$16777216.00"},
      {1e20f, "$100000002004087734272.00"},  // every digit of the stored value, no exponent
      {std::numeric_limits<float>::max(), "$340282346638528859811704183484516925440.00"},
      {std::numeric_limits<float>::denorm_min(), "$0.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(dollars(c.amount).String(), c.text) << c.amount;
}

TEST(dollars, IgnoresTheLocale) {
  // A locale with a decimal comma must not leak into prices. Not every machine has one; the
  // check runs wherever one can be set.
  const char* names[] = {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE", "C.UTF-8"};
  for (const char* name : names) {
    if (!std::setlocale(LC_ALL, name)) continue;
    EXPECT_EQ(dollars(1234.5f).String(), "$1234.50") << name;
  }
  std::setlocale(LC_ALL, "C");
}

TEST(dollars, AgreesWithPrintfOnRandomAmounts) {
  // printf's "%.2f" in the C locale rounds the exact binary value, ties to even: the reference.
  std::mt19937 gen(12345);
  std::uniform_int_distribution<std::uint32_t> bits;
  char want[128];
  for (int i = 0; i < 200000; ++i) {
    std::uint32_t b = bits(gen);
    float f;
    std::memcpy(&f, &b, sizeof f);
    if (!std::isfinite(f)) continue;
    std::snprintf(want, sizeof want, "$%.2f", static_cast<double>(f));
    ASSERT_EQ(dollars(f).String(), want) << b;
  }
}

TEST(dollars, AgreesWithPrintfOnWholeAndHalfCents) {
  // Amounts on and near whole cents, where a shortcut for exact cents could go wrong.
  char want[128];
  for (int c = -300000; c <= 300000; c += 7) {
    for (float f : {static_cast<float>(c) / 4.0f, static_cast<float>(c) / 100.0f,
                    static_cast<float>(c) * 1024.0f, std::nextafter(static_cast<float>(c), 0.0f)}) {
      std::snprintf(want, sizeof want, "$%.2f", static_cast<double>(f));
      ASSERT_EQ(dollars(f).String(), want) << f;
    }
  }
}

TEST(dollars, FormatsThroughPercentS) {
  std::string line;
  text::Format(line, "%s: %s\n", std::string("socks"), dollars(5));
  EXPECT_EQ(line, "socks: $5.00\n");
  line.clear();
  text::Format(line, "100%% %s %s", "a");  // a placeholder without an argument stays as it is
  EXPECT_EQ(line, "100% a %s");
  line.clear();
  text::Format(line, "%d%s%", "x");  // unknown verbs and a trailing % are literal text
  EXPECT_EQ(line, "%dx%");
}

}  // namespace
