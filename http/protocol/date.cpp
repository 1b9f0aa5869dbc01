// IMF-fixdate formatting with fixed-width fields and our own day and month names, so neither
// the locale nor strftime is involved.
#include "http/protocol/date.h"

namespace http {
namespace {

void Two(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

}  // namespace

void date_cache::Set(std::time_t now) noexcept {
  if (now == second_) return;
  second_ = now;
  std::tm tm{};
  gmtime_r(&now, &tm);
  static constexpr char kDays[] = "SunMonTueWedThuFriSat";
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char* p = text_;
  for (int i = 0; i < 3; ++i) p[i] = kDays[tm.tm_wday * 3 + i];
  p[3] = ',';
  p[4] = ' ';
  Two(p + 5, tm.tm_mday);
  p[7] = ' ';
  for (int i = 0; i < 3; ++i) p[8 + i] = kMonths[tm.tm_mon * 3 + i];
  p[11] = ' ';
  int year = tm.tm_year + 1900;
  Two(p + 12, (year / 100) % 100);
  Two(p + 14, year % 100);
  p[16] = ' ';
  Two(p + 17, tm.tm_hour);
  p[19] = ':';
  Two(p + 20, tm.tm_min);
  p[22] = ':';
  Two(p + 23, tm.tm_sec);
  p[25] = ' ';
  p[26] = 'G';
  p[27] = 'M';
  p[28] = 'T';
}

void date_cache::Tick() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  Set(ts.tv_sec);
}

}  // namespace http
