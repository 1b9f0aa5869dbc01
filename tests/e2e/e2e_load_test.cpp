// The real binary under many connections at once: idle and half-finished clients must not hold up
// anyone else, and running out of descriptors must delay connections, not lose them.
#include <sys/resource.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace {

using namespace e2e;
using namespace std::literals;

const std::string kGet = "GET / HTTP/1.1\r\nHost: localhost:8000\r\n\r\n";
const std::string kHead = "HEAD / HTTP/1.1\r\nHost: localhost:8000\r\n\r\n";

// Makes room for `n` descriptors in this process; false when the hard limit is too low.
bool Room(rlim_t n) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_cur >= n) return true;
  if (rl.rlim_max < n) return false;
  rl.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

class load : public served {};

TEST_F(load, ManyClientsAreAllAnsweredBesideIdleOnes) {
  const int count = 500;
  if (!Room(count + 64)) GTEST_SKIP() << "too few descriptors for " << count << " connections";
  client idle;
  client half;
  ASSERT_TRUE(half.Send("GET / HT"));

  // Three kinds of client, so that persistent, closing and pipelining connections interleave.
  std::vector<client> many;
  many.reserve(count);
  for (int i = 0; i < count; ++i) {
    many.emplace_back();
    ASSERT_TRUE(many.back().connected()) << "connection " << i;
    std::string target = "/c" + std::to_string(i);
    std::string bytes = i % 3 == 0   ? "GET " + target + " HTTP/1.0\r\n\r\n"
                        : i % 3 == 1 ? "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                     : kHead + kGet;
    ASSERT_TRUE(many.back().Send(bytes)) << "connection " << i;
  }
  auto deadline = steady::now() + 30s;
  for (int i = 0; i < count; ++i) {
    client& c = many[static_cast<std::size_t>(i)];
    if (i % 3 == 2) {
      ASSERT_TRUE(IsListingHead(c.ReadHead(Left(deadline)))) << "connection " << i;
    }
    ASSERT_TRUE(IsListing(c.Read(Left(deadline)), i % 3 == 0 ? "HTTP/1.0" : "HTTP/1.1"))
        << "connection " << i;
  }

  EXPECT_EQ(Visible(idle.Gather(0ms)), "");
  EXPECT_EQ(Visible(half.Gather(0ms)), "");
  // Both were kept all along and can still finish.
  ASSERT_TRUE(half.Send("TP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_TRUE(IsListing(half.Read()));
  ASSERT_TRUE(idle.Send(kGet));
  EXPECT_TRUE(IsListing(idle.Read()));
}

// The sanitizer runtimes probe memory through a pipe, which cannot be made while the process is
// out of descriptors; their checks then report errors that are not there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

// A server allowed few descriptors. Should it report running short, it does so in whole log lines.
class starved : public served {
 protected:
  starved() {
    how.nofile = 48;
    silent = false;
  }
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "a sanitized server cannot run out of descriptors cleanly";
    served::SetUp();
  }
};

TEST_F(starved, ConnectionsBeyondDescriptorLimitWaitTheirTurn) {
  const int count = 150;  // about three times what the server can hold at once
  if (!Room(count + 64)) GTEST_SKIP() << "too few descriptors for " << count << " connections";
  std::ifstream limits("/proc/" + std::to_string(srv->pid()) + "/limits");
  std::string row;
  while (std::getline(limits, row) && row.rfind("Max open files", 0) != 0) {
  }
  ASSERT_TRUE(std::regex_search(row, std::regex(R"(^Max open files\s+48\s+48\s)")))
      << "the limit did not reach the server: " << row;
  // Every request is in the kernel's queue before the server takes the first connection, so
  // none of them is an idle connection that the server may close to make room.
  ASSERT_EQ(::kill(srv->pid(), SIGSTOP), 0);
  std::vector<client> many;
  many.reserve(count);
  for (int i = 0; i < count; ++i) {
    many.emplace_back();
    ASSERT_TRUE(many.back().connected()) << "connection " << i;
    ASSERT_TRUE(many.back().Send(kGet)) << "connection " << i;
  }
  ASSERT_EQ(::kill(srv->pid(), SIGCONT), 0);
  // Each answered client leaves, or is closed as idle, giving the server a descriptor for the
  // next in the queue.
  auto deadline = steady::now() + 40s;
  for (int i = 0; i < count; ++i) {
    client& c = many[static_cast<std::size_t>(i)];
    ASSERT_TRUE(IsListing(c.Read(Left(deadline)))) << "connection " << i;
    c.Close();
  }
  EXPECT_TRUE(IsListing(Exchange(kGet)));

  static const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]+)");
  std::string err = srv->Stderr();
  for (std::size_t at = 0, end; at < err.size(); at = end + 1) {
    end = err.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "unfinished line: " << Visible(err.substr(at));
    std::string one = err.substr(at, end - at);
    EXPECT_TRUE(std::regex_match(one, line)) << Visible(one);
  }
}

}  // namespace
