// The standard log: one time-stamped line per message on standard error, shared by the whole
// process. Lines from several threads never mix: each line is a single write(2) under a lock.
#pragma once

#include <string>
#include <string_view>

namespace stdlog {

// The line as written: "YYYY/MM/DD HH:MM:SS message\n" in local time for the given epoch
// second; a line feed is added when the message has none.
std::string Line(long long epoch, std::string_view message);

// Writes the message as one line, stamped with the current local time.
void Print(std::string_view message);

// Writes the message as one line, then ends the process with status 1 at once: no destructors
// or exit handlers run, so threads still serving connections cannot observe a half-torn-down
// process.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace stdlog
