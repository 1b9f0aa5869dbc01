// The standard log's line format, and what reaches standard error, from child processes.
#include "log/log.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct outcome {
  int status = -1;
  std::string err;
  std::string out;
};

// Runs `body` in a forked child with standard output and error captured.
outcome InChild(const std::function<void()>& body) {
  int err[2], out[2];
  EXPECT_EQ(pipe(err), 0);
  EXPECT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(err[0]);
    close(out[0]);
    body();
    _exit(0);
  }
  close(err[1]);
  close(out[1]);
  outcome o;
  char buf[4096];
  for (int fd : {err[0], out[0]}) {
    std::string& dst = fd == err[0] ? o.err : o.out;
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) dst.append(buf, static_cast<std::size_t>(n));
    close(fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

const std::regex kLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

TEST(stdlog, LineFormat) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(stdlog::Line(0, "hello"), "1970/01/01 00:00:00 hello\n");
  EXPECT_EQ(stdlog::Line(1781528645, "already ended\n"), "2026/06/15 13:04:05 already ended\n");
  EXPECT_EQ(stdlog::Line(0, ""), "1970/01/01 00:00:00 \n");
  setenv("TZ", "EST5", 1);  // local time, not UTC
  tzset();
  EXPECT_EQ(stdlog::Line(0, "x"), "1969/12/31 19:00:00 x\n");
  unsetenv("TZ");
  tzset();
}

TEST(stdlog, PrintWritesWholeLinesToStandardError) {
  outcome o = InChild([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) stdlog::Print(std::string(100, static_cast<char>('a' + t)));
      });
    for (auto& th : threads) th.join();
  });
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.out.empty());
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < o.err.size()) {
    std::size_t end = o.err.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = o.err.substr(start, end - start);
    ASSERT_TRUE(std::regex_search(line, kLine, std::regex_constants::match_continuous)) << line;
    std::string msg = line.substr(20);
    ASSERT_EQ(msg.size(), 100u);
    ASSERT_EQ(msg.find_first_not_of(msg[0]), std::string::npos) << "lines mixed: " << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 800u);
}

TEST(stdlog, FatalWritesTheLineAndExitsWithOne) {
  outcome o = InChild([] {
    std::thread([] { pause(); }).detach();  // a live thread must not stop the exit
    stdlog::Fatal("listen tcp 127.0.0.1:8000: bind: Address already in use");
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.out.empty());
  EXPECT_TRUE(std::regex_match(
      o.err, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d listen tcp 127\.0\.0\.1:8000: bind: Address already in use\n)")))
      << o.err;
}

}  // namespace
