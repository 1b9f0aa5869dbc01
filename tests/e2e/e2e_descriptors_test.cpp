// The real binary allowed few descriptors, and crowds that would take every one: idle connections
// closed to make room, oldest first and no more than the shortage calls for; half-sent requests
// made to give way when nothing is idle; kept-alive clients outlasting a crowd; and connections
// past the limit delayed until a descriptor is free, never lost.
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/pressure.h"
#include "e2e/probe.h"

namespace {

using namespace e2e;
using namespace std::literals;

// The address sanitizer's runtime probes memory through a pipe, which cannot be made while the
// process is out of descriptors; its checks then report errors that are not there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitized = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitized = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitized = false;
#endif

// Each test starts its own server, allowed `nofile` descriptors (its hard limit too, since it
// raises its soft limit). `quiet`: the server must write nothing, as `served` checks; a test that
// lets it report running short says false.
class descriptors : public under_pressure {
 protected:
  void SetUp() override {}
  void Start(rlim_t nofile, bool quiet = true) {
    how.nofile = nofile;
    silent = quiet;
    served::SetUp();
  }

  // The server's line in /proc/PID/limits shows the limit it was started with, soft and hard.
  ::testing::AssertionResult LimitReachedServer() const {
    std::ifstream in("/proc/" + std::to_string(srv->pid()) + "/limits");
    std::string line;
    while (std::getline(in, line) && line.rfind("Max open files", 0) != 0) {
    }
    const std::string n = std::to_string(*how.nofile);
    if (std::regex_search(line, std::regex(R"(^Max open files\s+)" + n + R"(\s+)" + n + R"(\s)")))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the limit did not reach the server: " << line;
  }
};

// ---------------------------------------------------------------------------------------------

TEST_F(descriptors, IdleCrowdPastTheDescriptorLimitMakesRoomForFreshClients) {
  const std::size_t limit = 256, crowd = 600;  // more than twice what the server may hold
  ASSERT_NO_FATAL_FAILURE(Start(limit));
  ASSERT_GE(RaiseFileLimit(), crowd + 200);
  // Every loop answers once while descriptors are plentiful: in a sanitized build, the first
  // check of the handler's type opens a pipe, which fails once the crowd holds every descriptor
  // and is then reported as an invalid object.
  WarmUp();
  std::vector<client> idle;
  idle.reserve(crowd);
  for (std::size_t i = 0; i < crowd; ++i) {
    idle.emplace_back();
    ASSERT_TRUE(idle.back().connected()) << "connection " << i;
  }
  for (int i = 0; i < 20; ++i) {
    milliseconds took = FreshListing();
    EXPECT_LT(took, kPatience) << "fresh client " << i;
  }
  // Room was made by closing the longest idle, the first comers; the last ones are still open.
  std::size_t closed = 0;
  for (client& c : idle) closed += ClosedByServer(c);
  Report("idle_crowd_closed", static_cast<long long>(closed), "connections");
  EXPECT_GE(closed, crowd - limit);
  EXPECT_TRUE(ClosedByServer(idle.front()));
  EXPECT_FALSE(ClosedByServer(idle.back()));
  // The teardown checks that the server said nothing: it never ran out with nothing to close.
}

// ---------------------------------------------------------------------------------------------

// Guards against closing far more idle connections than a shortage of descriptors calls for.
TEST_F(descriptors, ShortOfDescriptorsClosesOnlyAsManyIdleAsNeeded) {
  const long idle = 1100, fresh = 50;
  const long limit = 1024, short_from = limit - limit / 16;
  ASSERT_NO_FATAL_FAILURE(Start(limit));
  ASSERT_GE(RaiseFileLimit(), static_cast<rlim_t>(idle + fresh + 100));
  WarmUp();
  const long base = QuietFiles(srv->pid());
  ASSERT_GT(base, 0);

  // The crowd waits in the kernel's queue while the server is held still, then comes in one burst:
  // the accepting thread runs ahead of the loops that close, as under a real rush.
  ASSERT_EQ(::kill(srv->pid(), SIGSTOP), 0);
  std::vector<client> crowd;
  crowd.reserve(static_cast<std::size_t>(idle));
  for (long i = 0; i < idle; ++i) {
    crowd.emplace_back();
    if (!crowd.back().connected()) break;
  }
  ASSERT_EQ(::kill(srv->pid(), SIGCONT), 0);
  ASSERT_EQ(crowd.size(), static_cast<std::size_t>(idle));
  ASSERT_TRUE(crowd.back().connected());
  for (long i = 0; i < fresh; ++i) EXPECT_TRUE(IsListing(Exchange(kGet))) << "fresh client " << i;
  std::this_thread::sleep_for(300ms);

  long closed = 0, newest = 0;
  for (long i = 0; i < idle; ++i) {
    bool gone = ClosedByServer(crowd[static_cast<std::size_t>(i)]);
    closed += gone;
    if (i >= idle - 50) newest += !gone;
  }
  const long need = std::max(0L, idle + fresh - (short_from - base));
  Report("descriptors_when_quiet", base, "descriptors");
  Report("descriptors_after", OpenFiles(srv->pid()), "descriptors");
  Report("idle_closed", closed, "connections");
  Report("idle_closed_needed", need, "connections");
  Report("newest_50_idle_kept", newest, "connections");
  EXPECT_LE(closed, need + 32) << "closed " << closed << " idle connections where " << need
                               << " had to go";
  EXPECT_LT(closed, idle) << "every idle connection was closed";
  EXPECT_GE(newest, 40) << "the newest idle connections were closed before older ones";
}

// ---------------------------------------------------------------------------------------------

// Guards against reaping that closes clients between requests while a crowd of half-sent
// requests, older than their last request, keeps its descriptors.
TEST_F(descriptors, KeptAliveClientsOutlastACrowdOfHalfSentRequests) {
  const long limit = 1024, short_from = limit - limit / 16;
  const std::size_t kept = 5, fresh = 60;
  ASSERT_NO_FATAL_FAILURE(Start(limit));
  ASSERT_GE(RaiseFileLimit(), static_cast<rlim_t>(limit + 100));
  WarmUp();
  const long base = QuietFiles(srv->pid());
  ASSERT_GT(base, 0);
  // The kept-alive clients come first, so they are the oldest connections; the crowd then fills
  // the descriptors to just short of the mark.
  std::vector<client> regulars = Crowd(kept, "");
  ASSERT_EQ(regulars.size(), kept);
  const auto squat = static_cast<std::size_t>(short_from - base) - kept - 1;
  std::vector<client> crowd = Crowd(squat, "GET / HTTP/1.1\r\nHost: localhost:8000\r\n");
  ASSERT_EQ(crowd.size(), squat);
  std::this_thread::sleep_for(kSanitized ? 1s : 200ms);  // every half head is carried

  auto deadline = steady::now() + 30s;
  auto exchange = [&](std::vector<client>& who, const char* figure) {
    for (client& c : who) Put(c, kGet, deadline);
    std::string miss;
    std::size_t got = Listings(who, deadline, miss);
    Report(figure, static_cast<long long>(got), "clients");
    EXPECT_EQ(got, who.size()) << figure << ": " << miss;
  };
  exchange(regulars, "kept_alive_served_before");
  // Newcomers that stay pass the mark more than once: each time the crowd, which has given
  // nothing for longer than the regulars' last request, makes room.
  std::vector<client> newcomers = Crowd(fresh, "");
  ASSERT_EQ(newcomers.size(), fresh);
  std::this_thread::sleep_for(kSanitized ? 1s : 100ms);
  exchange(newcomers, "newcomers_served");
  exchange(regulars, "kept_alive_served_after");

  std::size_t gone = 0;
  for (client& c : crowd) gone += ClosedByServer(c);
  Report("crowd_closed", static_cast<long long>(gone), "connections");
  EXPECT_GT(gone, 33u) << "the descriptors ran short only once: the test proves less than it says";
  EXPECT_LT(steady::now(), deadline);
}

// ---------------------------------------------------------------------------------------------

TEST_F(descriptors, CrowdOfHalfSentRequestsPastTheDescriptorLimitMakesRoomOldestFirst) {
  const long limit = 64;
  ASSERT_NO_FATAL_FAILURE(Start(limit, false));
  const std::size_t count = 150;
  ASSERT_GE(RaiseFileLimit(), count + limit);
  ASSERT_TRUE(LimitReachedServer());
  WarmUp();  // as for the idle crowd: before the descriptors run out
  long files = QuietFiles(srv->pid());

  // Each connection has begun a request, so none is idle: with nothing idle to close, the ones
  // that have held a half-sent request longest must make room, or this crowd would lock every
  // newcomer out for as long as it likes. The requests are all in the kernel's queue before the
  // server takes the first connection.
  ASSERT_EQ(::kill(srv->pid(), SIGSTOP), 0);
  std::vector<client> many;
  many.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    many.emplace_back();
    ASSERT_TRUE(many.back().connected()) << "connection " << i;
    ASSERT_TRUE(many.back().Send("GET / HT")) << "connection " << i;
  }
  ASSERT_EQ(::kill(srv->pid(), SIGCONT), 0);
  milliseconds took = FreshListing();
  Report("fresh_client_ms_past_a_crowd_of_half_requests", took.count(), "ms");
  EXPECT_LT(took, 5s);
  std::this_thread::sleep_for(300ms);
  double cpu = CpuSeconds(srv->pid());
  std::this_thread::sleep_for(1000ms);
  double spent = CpuSeconds(srv->pid()) - cpu;
  ASSERT_TRUE(srv->Running()) << srv->Describe();
  EXPECT_LT(spent, 0.05) << "CPU seconds used by a quiet server holding a crowd";
  std::size_t closed = 0;
  for (client& c : many) closed += ClosedByServer(c);
  Report("half_request_crowd_closed", static_cast<long long>(closed), "connections");
  EXPECT_TRUE(ClosedByServer(many.front()));
  EXPECT_FALSE(ClosedByServer(many.back())) << "the newest was closed: not oldest first";
  // It closed what did not fit below the short mark, and at most a batch of 32 more.
  auto fit = static_cast<std::size_t>(std::max(limit - limit / 16 - files, 0L));
  EXPECT_LE(closed, count + 1 - std::min(fit, count + 1) + 32) << "fit " << fit;

  many.clear();
  EXPECT_LE(SettleFiles(srv->pid(), files, 10s), files);
  EXPECT_TRUE(IsListing(Exchange(kGet)));
  EXPECT_EQ(srv->Stderr(), "") << "room was made without running out";
}

// ---------------------------------------------------------------------------------------------

TEST_F(descriptors, ConnectionsBeyondDescriptorLimitWaitTheirTurn) {
  if (kAddressSanitized) GTEST_SKIP() << "a sanitized server cannot run out of descriptors cleanly";
  // Should the server report running short, it does so in whole log lines.
  ASSERT_NO_FATAL_FAILURE(Start(48, false));
  const int count = 150;  // about three times what the server can hold at once
  if (!Room(count + 64)) GTEST_SKIP() << "too few descriptors for " << count << " connections";
  ASSERT_TRUE(LimitReachedServer());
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
