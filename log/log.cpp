// The standard log: time-stamped whole lines on standard error.
#include "log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace stdlog {
namespace {

std::mutex lock;

void WriteAll(const std::string& line) {
  std::lock_guard guard(lock);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report a failing standard error
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string Line(long long epoch, std::string_view message) {
  std::time_t t = static_cast<std::time_t>(epoch);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  int n = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(static_cast<std::size_t>(n) + message.size() + 1);
  line.append(stamp, static_cast<std::size_t>(n));
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view message) { WriteAll(Line(std::time(nullptr), message)); }

void Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

}  // namespace stdlog
