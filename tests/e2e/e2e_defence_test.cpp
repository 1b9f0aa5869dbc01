// The real binary's overload defences: it sleeps when nothing happens, survives allocations that
// fail, and makes room for newcomers when memory or descriptors run short.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/probe.h"

namespace {

using namespace e2e;
using namespace std::literals;

const std::string kGet = "GET / HTTP/1.1\r\nHost: localhost:8000\r\n\r\n";

// A request line and header lines cut at exactly `size` bytes (inside a field line).
std::string ShortHead(std::size_t size) {
  std::string s = "GET / HTTP/1.1\r\nHost: localhost:8000\r\nX-Fill: ";
  s.resize(std::max(size, s.size()), 'f');
  return s;
}

// Sends all of `bytes` before `deadline`, quietly: a server that hung up is what some tests
// expect, and their own checks say what went wrong.
bool Put(client& c, std::string_view bytes, steady::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = Push(c.fd(), bytes);
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    if (!bytes.empty() && Await(c.fd(), POLLOUT, deadline) == 0) return false;
  }
  return true;
}

// Bytes we have sent on `c` that the server has not yet taken.
int Unsent(const client& c) {
  int n = 0;
  return ::ioctl(c.fd(), SIOCOUTQ, &n) == 0 ? n : -1;
}

// Small socket buffers: answers back up at the server, and requests it does not take stay here.
void Narrow(const client& c) {
  int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
}

// Of `many` clients, how many got the listing as their next answer before `deadline`; the first
// miss is kept for the failure message.
std::size_t Listings(std::vector<client>& many, steady::time_point deadline, std::string& miss) {
  std::size_t got = 0;
  for (std::size_t i = 0; i < many.size(); ++i) {
    ::testing::AssertionResult ok = IsListing(many[i].Read(Left(deadline)));
    if (ok) {
      ++got;
    } else if (miss.empty()) {
      miss = "client " + std::to_string(i) + ": " + ok.message();
    }
  }
  return got;
}

class defence : public served {
 protected:
  // Round-robin hand-out means a handful of exchanges reaches every event loop.
  void WarmUp() {
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(IsListing(Exchange(kGet)));
  }

  // `n` connections that each send `bytes` and keep the connection; stops early, with a
  // failure, when the server has gone.
  std::vector<client> Crowd(std::size_t n, std::string_view bytes) {
    std::vector<client> many;
    many.reserve(n);
    auto deadline = steady::now() + 60s;
    for (std::size_t i = 0; i < n; ++i) {
      if (!srv->Running()) {
        ADD_FAILURE() << "the server died after " << i << " of " << n << " connections; "
                      << srv->Describe();
        break;
      }
      many.emplace_back();
      if (!many.back().connected()) break;
      if (!bytes.empty() && !Put(many.back(), bytes, deadline)) {
        ADD_FAILURE() << "connection " << i << " of " << n << " could not send " << bytes.size()
                      << " bytes";
        break;
      }
    }
    return many;
  }
};

// ---------------------------------------------------------------------------------------------

// Guards against loops left spinning when memory one crowd gave up was soon taken by the next.
TEST_F(defence, QuietServerBurnsNoCpuAfterCrowdsComeAndGo) {
  ASSERT_GE(RaiseFileLimit(), 200u);
  WarmUp();
  const std::string head = EndlessHead(60 * 1024);
  std::vector<client> gone = Crowd(40, head);
  ASSERT_EQ(gone.size(), 40u);
  // Long enough for the server to carry every head before they all go at once.
  std::this_thread::sleep_for(kSanitized ? 1s : 200ms);
  gone.clear();
  std::this_thread::sleep_for(30ms);
  std::vector<client> stay = Crowd(30, head);
  ASSERT_EQ(stay.size(), 30u);

  // Whatever the server does with the crowds is done well within this.
  std::this_thread::sleep_for(500ms);
  const double before = CpuSeconds(srv->pid());
  const auto start = steady::now();
  std::this_thread::sleep_for(2s);
  const double spent = CpuSeconds(srv->pid()) - before;
  const double wall = std::chrono::duration<double>(steady::now() - start).count();
  ASSERT_GE(before, 0);
  Report("quiet_cpu_permille_of_a_core", static_cast<long long>(spent / wall * 1000), "permille");
  // Sanitizers run a thread of their own now and then.
  EXPECT_LE(spent, wall * (kSanitized ? 0.05 : 0.01))
      << "the server used " << spent << " CPU seconds in " << wall << " s with nothing to do";

  std::size_t closed = 0;
  for (client& c : stay) closed += ClosedByServer(c);
  EXPECT_EQ(closed, 0u) << "partial heads well within the budget were dropped";
  EXPECT_TRUE(IsListing(Exchange(kGet)));
}

// ---------------------------------------------------------------------------------------------

// Guards against a failed allocation for one connection ending the whole process.
TEST_F(defence, AllocationFailuresUnderAnAddressSpaceLimitCostOnlyConnections) {
  if (kSanitized)
    GTEST_SKIP() << "sanitizers reserve terabytes of address space: no limit near the server's "
                    "own size can apply";
  if (!Wrapper().empty()) GTEST_SKIP() << "the limit would bind PRICELIST_E2E_WRAP's program too";
  const std::size_t flood = 600;
  ASSERT_GE(RaiseFileLimit(), flood + 200);
  silent = false;  // what it says about memory running out is its own affair
  WarmUp();
  const long usual = StatusKiB(srv->pid(), "VmSize");
  ASSERT_GT(usual, 0);
  srv->Stop();

  // The same server with room for about 12 MiB more than it maps when idle: its 48 MiB budget
  // for carried heads cannot all be allocated.
  const long long limit = (static_cast<long long>(usual) + 12 * 1024) * 1024;
  launch lim;
  lim.prefix = {"prlimit", "--as=" + std::to_string(limit), "--"};
  srv.emplace(lim);
  ASSERT_TRUE(srv->Ready()) << srv->Describe();
  WarmUp();
  Report("address_space_limit_kib", limit / 1024, "KiB");
  Report("idle_vmsize_kib", usual, "KiB");

  std::vector<client> many = Crowd(flood, EndlessHead(60 * 1024));
  // Give the server time to read every head, and to fail where it must.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(srv->Running()) << "the server died under the flood; " << srv->Describe();
  ASSERT_EQ(many.size(), flood);

  // Each flooder is still carried, or was refused with 503, or was closed: never anything else.
  std::size_t held = 0, refused = 0, closed = 0, other = 0;
  std::string odd;
  for (client& c : many) {
    ending e = c.ReadEnd(0ms);
    bool open = e.kind == close_kind::timeout;
    if (e.extra.empty()) {
      ++(open ? held : closed);
    } else if (e.extra.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0) == 0 &&
               e.extra.find("\r\nConnection: close\r\n") != std::string::npos) {
      ++refused;
    } else {
      ++other;
      if (odd.empty()) odd = Visible(e.extra);
    }
  }
  Report("flood_still_carried", static_cast<long long>(held), "connections");
  Report("flood_refused_503", static_cast<long long>(refused), "connections");
  Report("flood_closed_silently", static_cast<long long>(closed), "connections");
  EXPECT_EQ(other, 0u) << "a flooder got something other than 503: " << odd;
  EXPECT_LT(held, flood) << "the whole flood was carried: the limit never bit";

  many.clear();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(srv->Running()) << srv->Describe();
  EXPECT_TRUE(IsListing(Exchange(kGet))) << "fresh client after the flood; " << srv->Describe();
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(IsListing(Exchange(kGet))) << "exchange " << i;
}

// ---------------------------------------------------------------------------------------------

// Guards against a spent memory budget locking newcomers out instead of evicting older holders.
TEST_F(defence, NewcomersAreServedWhileOlderHoldersFillTheMemoryBudget) {
  const std::size_t big = 1200, small = 3000, squat = 300, fresh = 20, piped = 200;
  ASSERT_GE(RaiseFileLimit(), big + small + squat + 4 * fresh + 200);
  WarmUp();
  const auto deadline = steady::now() + (kSanitized ? 240s : 90s);

  // Non-readers first, so they are the oldest holders: each pipelines thousands of requests and
  // reads nothing, until the server holds answers for it and stops taking its requests.
  const batch flood = Batch(20000);
  std::vector<client> squatters;
  squatters.reserve(squat);
  for (std::size_t i = 0; i < squat; ++i) {
    squatters.emplace_back();
    ASSERT_TRUE(squatters.back().connected()) << "squatter " << i;
    Narrow(squatters.back());
  }
  std::vector<std::size_t> sent(squat, 0);
  // Until the server has taken nothing more for a while.
  int still = 0;
  for (auto until = steady::now() + (kSanitized ? 10s : 4s); still < 10 && steady::now() < until;) {
    bool more = false;
    for (std::size_t i = 0; i < squat; ++i) {
      if (sent[i] == flood.bytes.size()) continue;
      ssize_t n = Push(squatters[i].fd(), std::string_view(flood.bytes).substr(sent[i]));
      ASSERT_GE(n, 0) << "squatter " << i << " lost its connection";
      sent[i] += static_cast<std::size_t>(n);
      more = more || n > 0;
    }
    still = more ? 0 : still + 1;
    if (!more) std::this_thread::sleep_for(20ms);
  }
  std::size_t backed = 0, fewest = flood.bytes.size();
  for (std::size_t i = 0; i < squat; ++i) {
    backed += sent[i] < flood.bytes.size() && Unsent(squatters[i]) > 0;
    fewest = std::min(fewest, sent[i]);
  }
  Report("squatters_backed_up", static_cast<long long>(backed), "connections");
  Report("squatter_fewest_bytes_sent", static_cast<long long>(fewest), "bytes");
  ASSERT_GE(backed, squat * 9 / 10) << "squatters whose answers did not back up hold nothing";

  // Then more carried heads than the budget holds, large and small.
  std::vector<client> large = Crowd(big, EndlessHead(60 * 1024));
  ASSERT_EQ(large.size(), big);
  std::vector<client> little = Crowd(small, ShortHead(130));
  ASSERT_EQ(little.size(), small);
  std::this_thread::sleep_for(kSanitized ? 1s : 300ms);

  // (a) Whole requests in two writes, the first long enough to need a carried buffer.
  {
    const std::string get =
        "GET /newcomer HTTP/1.1\r\nHost: localhost:8000\r\nUser-Agent: defence-test/1.0 "
        "(two writes)\r\nAccept: text/plain, */*\r\nAccept-Language: en\r\nX-Pad: " +
        std::string(40, 'p') + "\r\n\r\n";
    const std::size_t cut = get.size() - 2;
    std::vector<client> two = Crowd(fresh, std::string_view(get).substr(0, cut));
    ASSERT_EQ(two.size(), fresh);
    std::this_thread::sleep_for(20ms);
    for (client& c : two) Put(c, std::string_view(get).substr(cut), deadline);
    std::string miss;
    std::size_t got = Listings(two, deadline, miss);
    Report("two_write_newcomers_served", static_cast<long long>(got), "clients");
    EXPECT_EQ(got, fresh) << "newcomers sending in two writes; " << miss;
  }

  // (b) Requests typed 4 bytes every 5 ms, all at once.
  {
    const std::string get =
        "GET /typed HTTP/1.1\r\nHost: localhost:8000\r\nUser-Agent: defence-test/1.0 "
        "(typing)\r\nAccept: text/plain, */*\r\nX-Pad: " +
        std::string(80, 'p') + "\r\n\r\n";
    std::vector<client> typists = Crowd(fresh, "");
    ASSERT_EQ(typists.size(), fresh);
    for (std::size_t at = 0; at < get.size(); at += 4) {
      for (client& c : typists) Put(c, std::string_view(get).substr(at, 4), deadline);
      std::this_thread::sleep_for(5ms);
    }
    std::string miss;
    std::size_t got = Listings(typists, deadline, miss);
    Report("typing_newcomers_served", static_cast<long long>(got), "clients");
    EXPECT_EQ(got, fresh) << "newcomers typing their requests; " << miss;
  }

  // (c) A pipeline sent whole before a single answer is read.
  {
    const batch b = Batch(piped);
    client c;
    ASSERT_TRUE(c.connected());
    Narrow(c);
    EXPECT_TRUE(Put(c, b.bytes, deadline)) << "the server stopped taking the pipeline";
    std::this_thread::sleep_for(200ms);
    std::size_t done = 0;
    std::string miss;
    for (; done < piped; ++done) {
      response r = b.head[done] ? c.ReadHead(Left(deadline)) : c.Read(Left(deadline));
      ::testing::AssertionResult ok = b.head[done] ? IsListingHead(r) : IsListing(r);
      if (!ok) {
        miss = ok.message();
        break;
      }
    }
    Report("pipelined_answers_in_order", static_cast<long long>(done), "answers");
    EXPECT_EQ(done, piped) << "answer " << done << (done < piped && b.head[done] ? " (HEAD)" : "")
                           << ": " << miss;
  }

  std::size_t gone = 0;
  for (client& c : squatters) gone += ClosedByServer(c);
  std::size_t large_gone = 0;
  for (client& c : large) large_gone += ClosedByServer(c);
  std::size_t little_gone = 0;
  for (client& c : little) little_gone += ClosedByServer(c);
  Report("squatters_closed", static_cast<long long>(gone), "connections");
  Report("large_heads_closed", static_cast<long long>(large_gone), "connections");
  Report("small_heads_closed", static_cast<long long>(little_gone), "connections");
  // Room comes from the oldest holders: the small heads, the youngest, had older ones to spare.
  EXPECT_EQ(little_gone, 0u) << "the youngest holders were closed";
  EXPECT_LT(steady::now(), deadline);
}

// ---------------------------------------------------------------------------------------------

// A server allowed 1,024 descriptors (its hard limit too, since it raises its soft limit).
class reaping : public defence {
 protected:
  reaping() { how.nofile = 1024; }
};

// Guards against closing far more idle connections than a shortage of descriptors calls for.
TEST_F(reaping, ShortOfDescriptorsClosesOnlyAsManyIdleAsNeeded) {
  const long idle = 1100, fresh = 50;
  const long limit = 1024, short_from = limit - limit / 16;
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

// Guards against reaping that closes clients between requests while a crowd of half-sent
// requests, older than their last request, keeps its descriptors.
TEST_F(reaping, KeptAliveClientsOutlastACrowdOfHalfSentRequests) {
  const long limit = 1024, short_from = limit - limit / 16;
  const std::size_t kept = 5, fresh = 60;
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

}  // namespace
