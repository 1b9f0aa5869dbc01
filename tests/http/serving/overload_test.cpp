// The memory budget is brought back within its limit after the event that passed it, never
// inside one: between events it holds, and within one it is passed by at most one connection's
// growth.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "http/serving/loop.h"
#include "http/serving/loop_harness.h"

namespace {

class listing final : public http::handler {
 public:
  void ServeHTTP(http::response_writer& w, const http::request&) const override { w.Write("hi\n"); }
};

class sized final : public http::handler {
 public:
  explicit sized(std::size_t n) : body_(n, 'b') {}
  void ServeHTTP(http::response_writer& w, const http::request&) const override { w.Write(body_); }

 private:
  std::string body_;
};

TEST(overload, BudgetHoldsBetweenEventsAndIsPassedByOneConnectionsGrowthAtMost) {
  // Rows: how many small half-sent heads hold memory before a big head grows past the limit (the
  // limit is below the head size limit, so the big one is refused in the end), and how much the
  // big one sends per round. With few small ones nobody older can make the room and the grower
  // itself is refused at once; with many, the oldest of them are evicted for it first.
  struct row {
    int small;
    std::size_t chunk;
    bool small_evicted;
  } rows[] = {{0, 1500, false}, {2, 60000, false}, {300, 3000, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.small) + " small, chunks of " + std::to_string(r.chunk));
    listing h;
    constexpr std::size_t kLimit = 48 * 1024;
    harness::driven_loop driven(h, kLimit);
    http::event_loop& loop = driven.loop();
    ASSERT_FALSE(loop.Open());
    auto connect = [&] { return driven.Connect(); };
    auto round = [&] {
      loop.RunOnce(0);
      ASSERT_EQ(loop.Audit(), "");  // among others: the budget is within its limit
    };
    std::vector<int> small;
    for (int i = 0; i < r.small; ++i) {
      small.push_back(connect());
      ASSERT_TRUE(harness::Send(small.back(), "GET / HTTP/1.1\r\nHost: a\r\n"));
      round();
    }
    int grower = connect();
    round();
    ASSERT_EQ(loop.budget().used() > 0, r.small > 0);
    ASSERT_TRUE(harness::Send(grower, "GET / HTTP/1.1\r\nHost: a\r\n"));
    std::string answer;
    for (int i = 0; i < 40 && answer.empty(); ++i) {
      (void)harness::Send(grower, "X-Fill: " + std::string(r.chunk - 10, 'f') + "\r\n");
      round();
      answer = harness::Drain(grower);
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 503 ", 0), 0u) << "the grower was never stopped";
    int evicted = 0;
    for (int fd : small) evicted += harness::Drain(fd).empty() ? 0 : 1;
    EXPECT_EQ(evicted > 0, r.small_evicted) << evicted;
    EXPECT_LE(loop.budget().peak(), kLimit + http::input::kMostCharged);
    EXPECT_GT(loop.budget().peak(), kLimit) << "the limit was never passed: the rows test nothing";
    driven.HangupAll();
    for (int i = 0; i < 4; ++i) round();
    EXPECT_EQ(loop.budget().used(), 0u);
  }
}

TEST(overload, OneEventPassesTheLimitByOneCarryAndOneEventsAnswersAtMost) {
  // The worst one event can do: a head carried across reads to its size limit, then pipelined
  // requests answered to the output mark for a client that reads none of them. Rows: the size of
  // each answer's body.
  for (std::size_t body : {std::size_t{3}, std::size_t{4000}}) {
    SCOPED_TRACE(body);
    sized h(body);
    harness::driven_loop driven(h, 1024);
    http::event_loop& loop = driven.loop();
    ASSERT_FALSE(loop.Open());
    int client = driven.Connect(nullptr, 1);  // the server's send buffer at the kernel's minimum
    ASSERT_GE(client, 0);
    int big = 1 << 20;
    ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &big, sizeof big), 0);
    loop.RunOnce(0);
    std::string in = "GET /" + std::string(8000, 't') + " HTTP/1.1\r\nHost: a\r\n";
    while (in.size() < 70000) in += "X-Fill: " + std::string(100, 'f') + "\r\n";
    in += "\r\n";
    for (int i = 0; i < 2000; ++i) in += "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
    ASSERT_TRUE(harness::Send(client, in));
    loop.RunOnce(0);
    EXPECT_EQ(loop.Audit(), "");
    const std::size_t answer = body + 256;  // the head is well under 256 bytes
    EXPECT_LE(loop.budget().peak(), std::size_t{1024} + http::input::kMostCharged +
                                        http::kOutputHighMark + answer + sizeof(std::string));
    EXPECT_GT(loop.budget().peak(), http::input::kMostCharged) << "no carry and answers at once";
    driven.HangupAll();
    driven.Turn();
    EXPECT_EQ(loop.budget().used(), 0u);
  }
}

}  // namespace
