// The real binary with a standard error nobody reads: a log that cannot be written costs lines,
// never service. The accept loop is made to log far more than a pipe of one page holds, and fresh
// clients are still answered; what reaches the pipe is whole lines, and once it is read again the
// next line says how many were not written.
#include <sys/resource.h>

#include <regex>
#include <string>

#include "e2e/harness.h"
#include "e2e/pressure.h"
#include "e2e/probe.h"

namespace {

using namespace e2e;
using namespace std::literals;

// Sets the soft limit on open files of process `pid`; returns the one it had.
rlim_t SoftFiles(pid_t pid, rlim_t soft) {
  rlimit had{};
  EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &had), 0) << std::strerror(errno);
  rlimit now = had;
  now.rlim_cur = soft;
  EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, &now, nullptr), 0) << std::strerror(errno);
  return had.rlim_cur;
}

// Whole stamped lines, and nothing else.
::testing::AssertionResult WholeLines(const std::string& text) {
  static const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]+)");
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos)
      return ::testing::AssertionFailure() << "half a line: " << Visible(text.substr(at));
    if (!std::regex_match(text.substr(at, end - at), line))
      return ::testing::AssertionFailure()
             << "not a log line: " << Visible(text.substr(at, end - at));
  }
  return ::testing::AssertionSuccess();
}

class unread_log : public under_pressure {
 protected:
  unread_log() {
    how.small_stderr = true;
    silent = false;
  }

  // The accept loop's back-off, logged for `span`: with its limit on open files cut to nothing,
  // the server has no connection of its own it could close to make room, so each accept fails
  // and each retry is a line. (A low limit from the start would not do: the server makes room by
  // closing connections and so never backs off, and with no room at all nobody gets in.)
  void Starve(milliseconds span) {
    rlim_t had = SoftFiles(srv->pid(), 1);
    // The accept under way took its descriptor before the limit fell: a connection ends it, and
    // the accept after it fails. Only a knock: the server may well close it to make room.
    client knock;
    std::this_thread::sleep_for(span);
    SoftFiles(srv->pid(), had);
  }
};

TEST_F(unread_log, FreshClientsAreServedWhileTheLogCannotBeWritten) {
  if (!Wrapper().empty())
    GTEST_SKIP() << "the limit would go to PRICELIST_E2E_WRAP's program, not the server";
  // Every loop answers once while descriptors are plentiful: a sanitized build opens a pipe on
  // its first check of the handler's type.
  WarmUp();
  // About six lines a turn, some 90 in all: a page holds fewer than 50.
  for (int turn = 0; turn < 15; ++turn) {
    Starve(200ms);
    ASSERT_TRUE(IsListing(Exchange(kGet))) << "fresh client after turn " << turn;
    ASSERT_TRUE(srv->Running()) << srv->Describe();
  }

  std::string first = srv->Stderr();
  EXPECT_TRUE(WholeLines(first));
  EXPECT_NE(first.find(" http: accept error: accept4: Too many open files; retrying in "),
            std::string::npos)
      << Visible(first);

  // Read at last: the next line written says how many were not.
  Starve(50ms);
  ASSERT_TRUE(IsListing(Exchange(kGet)));
  std::string rest = srv->Stderr().substr(first.size());
  EXPECT_TRUE(WholeLines(rest));
  static const std::regex counted(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log: ([1-9]\d*) lines? not written: )"
      R"(standard error was full\n[\s\S]*)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(rest, m, counted)) << Visible(rest);
  Report("log_lines_not_written", std::stoll(m[1]), "lines");
}

}  // namespace
