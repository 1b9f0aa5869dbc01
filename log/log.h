// The standard log: one time-stamped line per message on standard error, shared by the whole
// process. Logging never holds up the thread that logs: a line standard error cannot take at once
// is counted, not waited for, and the count goes out with the next line that is written.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace stdlog {

// The line as written: "YYYY/MM/DD HH:MM:SS message\n" in local time for the given epoch
// second; a line feed is added when the message has none.
std::string Line(long long epoch, std::string_view message);

// Learns what standard error is and, when it is a pipe or a terminal, opens it a second time for
// the log's own writes, which must never wait for its reader; the log keeps that descriptor for
// the life of the process. Reads the time zone (TZ, else /etc/localtime) for the stamps. For a
// program to call first thing in main, before anything opens a descriptor: a descriptor 2 closed
// at start-up is then known to be closed, and the log never writes into whatever later gets that
// number; and the log opens nothing once the program runs, which may by then be unable to open
// files. Without it the first line does the same, later. Calls after the first learn nothing
// new of standard error.
void Open() noexcept;

// Writes the message as one line, stamped with the current local time, if standard error can
// take the whole line now; otherwise counts it. The first line written after some were counted
// is preceded by "log: N lines not written: standard error was full". Lines are never mixed and
// never cut in two on the stream; a message too long for one atomic pipe write (PIPE_BUF bytes
// in all) is cut short to fit.
void Print(std::string_view message) noexcept;

// Writes the message as one line, waiting for standard error as long as it takes, then ends the
// process with status 1 at once: no destructors or exit handlers run, so threads still serving
// connections cannot observe a half-torn-down process. Lines printed meanwhile are dropped.
[[noreturn]] void Fatal(std::string_view message) noexcept;

// A kind of line that may come once per connection, and so as fast as clients can make it: at
// most one a second is written. The next one written says how many like it were not written
// since the last, as in "http: cannot serve a new connection: Cannot allocate memory (17 more
// like it not written)"; that count includes any the log itself could not write. Safe to share
// between threads; constant-initialised, so a static one costs nothing before its first line.
class limited {
 public:
  // A clock that never goes back; its zero is of no account.
  using clock = std::chrono::nanoseconds (*)() noexcept;

  constexpr limited() noexcept = default;
  constexpr explicit limited(clock now) noexcept : now_(now) {}
  limited(const limited&) = delete;
  limited& operator=(const limited&) = delete;

  void Print(std::string_view message) noexcept;

 private:
  static std::chrono::nanoseconds Steady() noexcept;

  clock now_ = Steady;
  // When the next line may go, on now_'s scale; the first line always goes.
  std::atomic<std::int64_t> next_{INT64_MIN};
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace stdlog
